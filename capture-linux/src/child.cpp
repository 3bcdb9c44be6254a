/*
 * Starts external programs with piped output and follows them to their end, either as short helper
 * runs or as long-lived audio capture children. Both go through spawn_piped, whose ChildProcess
 * owns the pid and kills and reaps a child that is dropped early. A helper run collects both pipes
 * in the calling thread until exit, deadline or size limit. A capture child gets one reader thread
 * per pipe instead, and the threads share a CaptureChildStats with the owner. Its counter, flags
 * and wake-up let check_starts accept or refuse a new child and check_stream_alive later notice
 * its end.
 */
#include "kelvarin/capture/child.hpp"
#include "kelvarin/capture/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kelvarin/capture/pactl.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"

extern char** environ;

namespace kelvarin::capture {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kTarget = log::target::kCapture;

// Pace of the exit checks when there is no pidfd that could wake the poll.
constexpr milliseconds kExitPoll{5};
// How long a pipe may stay open after the helper's own exit, for instance because a grandchild
// inherited it.
constexpr milliseconds kOutputJoinDeadline{300};
constexpr std::size_t kStderrChars = 4096;
// Enough bytes for 4096 characters of any encoding; the rest of a chatty tool's stderr is
// read and dropped.
constexpr std::size_t kStderrBytes = kStderrChars * 4 + 64;
constexpr std::size_t kReadBlock = 16384;

constexpr int kSampleRate = 48000;
constexpr int kLatencyMs = 25;
constexpr const char* kClientName = "kelvarin-recorder";
constexpr const char* kOwnProperty = "kelvarin.capture";
// A tool that cannot open its device ends within some 20-70 ms; a child alive after this is
// taken as started, and a later death is the supervisor's to restart.
constexpr milliseconds kSystemStartDeadline{200};
constexpr milliseconds kStartPoll{10};
// After an early exit, how long the stderr reader gets to hand over the tool's message.
constexpr milliseconds kStderrGrace{200};
constexpr milliseconds kStoppedPipeGrace{200};
constexpr milliseconds kReaderJoinDeadline{500};

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// Decodes one scalar value of valid UTF-8 at `i`; a stray byte decodes as itself (never space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    // A sequence cut off by the end of the string also falls back to one byte. The caller
    // therefore moves on by at least one and nothing past the end is read.
    if (n == 1 || i + n > s.size()) {
        len = 1;
        return b < 0x80 ? b : 0xFFFFFFFF;
    }
    // The mask keeps the payload bits of the lead byte. For the bytes C3 A9 it is 1F and leaves 3;
    // shifted by six bits and joined with 29 hex from the second byte this gives E9.
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return c;
}

ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.exited = true;
        s.code = WEXITSTATUS(st);
    } else {
        s.exited = false;
        s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
    return s;
}

// A result of -1, from an old kernel or from headers without the call number, is a normal case:
// the waiting loops then look for the exit in short steps.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        // Inherited settings are dropped before the fixed ones are appended, so each name occurs
        // once. The C locale keeps the tools' messages and number formats independent of the
        // user's language.
        if (kv.starts_with("LC_ALL=") || kv.starts_with("LANG=")) continue;
        env.emplace_back(kv);
    }
    env.emplace_back("LC_ALL=C");
    env.emplace_back("LANG=C");
    return env;
}

// One pipe read by the helper runner.
struct Stream {
    UniqueFd fd;
    std::string data;
    // Past this size further bytes are read and dropped, so the start of the output is kept and
    // the writer does not block on a full pipe.
    std::size_t cap = std::string::npos;
    bool eof = false;
    // Beyond this the output is refused as a whole (`overflow`), not cut.
    std::size_t limit = std::string::npos;
    bool overflow = false;
};

// Reads from every open stream that poll reports ready, or returns after `timeout`; also wakes
// when `wake_fd` (the child's pidfd) turns readable.
void pump_once(Stream& a, Stream& b, int wake_fd, milliseconds timeout) {
    // poll ignores negative descriptors, so a finished stream or a missing pidfd keeps its slot
    // and the index still matches the stream.
    pollfd fds[3] = {{a.eof ? -1 : a.fd.get(), POLLIN, 0},
                     {b.eof ? -1 : b.fd.get(), POLLIN, 0},
                     {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 3, static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0)));
    if (r <= 0) return;  // timeout, or EINTR: the caller loops
    Stream* streams[2] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
        Stream& s = *streams[k];
        // A hang-up is read like data, since the pipe may still hold bytes after its writer has
        // gone. Only a read of zero bytes ends the stream.
        if (s.eof || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[kReadBlock];
        ssize_t n;
        do {
            n = ::read(s.fd.get(), buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            s.eof = true;  // end of file, or a read error: what was read counts
            s.fd.reset();
            continue;
        }
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        // Reaching the limit exactly is allowed, one byte more is refused. The descriptor is
        // closed at once and the collected part dropped, so no truncated output can pass for a
        // complete one.
        if (s.limit != std::string::npos && s.data.size() + chunk.size() > s.limit) {
            s.overflow = true;
            s.eof = true;
            s.fd.reset();
            s.data.clear();
            continue;
        }
        // Blanks are skipped until the first stored byte, so a stream that starts with several
        // blank chunks keeps its whole bound for text.
        if (s.cap != std::string::npos && s.data.empty()) {
            // Leading blanks of a bounded stream do not count against its bound.
            auto first = chunk.find_first_not_of(" \t\r\n\f\v");
            chunk = first == std::string_view::npos ? std::string_view() : chunk.substr(first);
        }
        if (s.data.size() < s.cap) s.data.append(chunk.substr(0, s.cap - s.data.size()));
    }
}

// status stays empty when the run was cut short by the deadline or by an overflow seen before the
// exit, so those flags have to be looked at first.
struct RunOutcome {
    std::optional<ExitStatus> status;
    bool timed_out = false;
    bool too_large = false;
    std::string out;
    std::string err;
};

// Runs the program to its end and collects both pipes in the calling thread. Reading the two
// together matters: draining one to its end first could leave the child blocked on the other, full
// one. On a timeout or an overflow the child is killed and reaped before the return.
HelperResult<RunOutcome> run_collect(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, milliseconds deadline_in,
                                     std::size_t output_limit) {
    auto spawned = spawn_piped(program, args);
    if (!spawned) return std::unexpected(spawned.error());
    ChildProcess& child = spawned->process;
    Stream out{std::move(spawned->out), {}, std::string::npos, false, output_limit, false};
    Stream err{std::move(spawned->err), {}, kStderrBytes, false};
    const int wake = child.pidfd();
    const auto deadline = Clock::now() + deadline_in;

    RunOutcome outcome;
    while (true) {
        // The exit is looked at before the deadline, so a child that ended just in time is not
        // reported as late.
        auto st = child.try_wait();
        if (!st)
            return std::unexpected(
                HelperCommandError{HelperCommandError::Spawn{errno_text(st.error())}});
        if (*st) {
            outcome.status = **st;
            break;
        }
        if (out.overflow) {
            child.kill();
            (void)child.wait();
            outcome.too_large = true;
            return outcome;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            child.kill();
            (void)child.wait();
            outcome.timed_out = true;
            return outcome;
        }
        // The cast drops fractions, so a rest of 0.4 ms would become 0 and the loop would spin.
        // The added millisecond turns it into a real wait.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
        pump_once(out, err, wake, wake >= 0 ? left : std::min(left, kExitPoll));
    }

    // The child has ended; another process may still hold its pipes.
    for (Stream* s : {&out, &err}) {
        // Each stream gets its own period, but pump_once serves both, so the second is read while
        // the first is waited for.
        const auto until = Clock::now() + kOutputJoinDeadline;
        while (!s->eof) {
            auto now = Clock::now();
            if (now >= until) break;
            pump_once(out, err, -1,
                      std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1));
        }
        if (!s->eof) {
            log::debug(kTarget, "výstup příkazu drží ještě někdo jiný — odpojuji čtecí vlákno");
            // Given up: nothing of it is returned, not even what arrives while the other
            // pipe is waited for.
            s->data.clear();
            s->eof = true;
            s->fd.reset();
        }
    }
    // The rest of the output is read after the exit, so the limit may be passed only there and the
    // flag is taken over once more.
    outcome.too_large = out.overflow;
    outcome.out = std::move(out.data);
    outcome.err = std::move(err.data);
    return outcome;
}

// Stdout reader of a capture child: decodes whole frames and hands them on per block.
void read_capture_pipe(UniqueFd fd, std::shared_ptr<CaptureChildStats> stats, SampleSink sink,
                       unsigned channels) {
    std::vector<unsigned char> buf(kReadBlock, 0);
    std::vector<float> samples;
    // One sample is four bytes, so a full block of 16384 bytes holds 4096 samples.
    samples.reserve(kReadBlock / 4);
    FrameDecoder decoder(channels);
    while (true) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
            log::debug(kTarget, "čtení ze zvukového procesu skončilo: {}", errno_text(errno));
            break;
        }
        samples.clear();
        decoder.decode(std::span<const unsigned char>(buf.data(), static_cast<std::size_t>(n)),
                       samples);
        if (!samples.empty()) {
            // fetch_add returns the count before the addition, so zero marks the first samples.
            // They are counted before the wake-up, and check_starts finds them when it looks
            // again.
            const auto before = stats->samples.fetch_add(samples.size(), std::memory_order_acq_rel);
            if (sink) sink(samples, std::clamp(channels, 1u, 8u));
            // The start-up check waits for the first samples.
            if (before == 0) stats->wake.notify();
        }
    }
    // The flag is set before the wake-up for the same reason: whoever wakes must already see it.
    stats->reader_ended.store(true, std::memory_order_release);
    stats->wake.notify();
}

// Stderr reader: keeps the start of the output (bounded), logs and stores it at the end.
void read_capture_stderr(UniqueFd fd, std::shared_ptr<CaptureChildStats> stats) {
    std::string kept;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        if (kept.empty()) {
            // Leading blanks do not count against the bound.
            auto first = chunk.find_first_not_of(" \t\r\n\f\v");
            chunk = first == std::string_view::npos ? std::string_view() : chunk.substr(first);
        }
        // After the bound is filled, reading goes on and the surplus is dropped, which keeps a
        // talkative tool from blocking on its stderr.
        if (kept.size() < kStderrBytes) kept.append(chunk.substr(0, kStderrBytes - kept.size()));
    }
    fd.reset();
    // Cleaning up the encoding comes first, because the byte bound may have split a character. The
    // limit in characters is applied to the trimmed, valid text.
    std::string text = take_chars(trim_ws(utf8::lossy(kept)), kStderrChars);
    if (!text.empty()) log::info(kTarget, "zvukový proces: {}", text);
    {
        // Text and flag change together under the mutex, so a waiter cannot test the flag, miss
        // the notification and then sleep out its whole grace.
        std::lock_guard lock(stats->tail_mutex);
        stats->stderr_tail = std::move(text);
        stats->stderr_done.store(true, std::memory_order_release);
    }
    stats->stderr_cv.notify_all();
}

// After an exit, gives the stderr reader a moment so that the failure text holds the tool's
// message.
void wait_for_stderr(CaptureChildStats& stats) {
    std::unique_lock lock(stats.tail_mutex);
    // A flag that is already set ends the wait at once. After 200 ms without it the caller goes on
    // with an empty tail.
    stats.stderr_cv.wait_for(lock, kStderrGrace,
                             [&] { return stats.stderr_done.load(std::memory_order_acquire); });
}

// What the forked child runs until exec; only async-signal-safe calls. Reports a failure
// through `report` (close-on-exec, so a successful exec closes it empty).
[[noreturn]] void exec_child(pid_t starter, const char* exe, char* const* argv, char* const* envp,
                             int out_w, int err_w, int report) {
    // An errno is smaller than the atomic size of a pipe write, so the starter reads it whole or
    // not at all. _exit skips the exit handlers and stream buffers copied from the starter.
    auto fail = [report](int err) {
        (void)!::write(report, &err, sizeof err);
        ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The starter may have ended between fork and prctl.
    if (::getppid() != starter) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(errno);
    // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec while the
    // original pipe ends do not.
    if (::dup2(null, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(errno);
    // Everything else is ours: the report pipe stays until exec closes it.
    bool closed = false;
#ifdef SYS_close_range
    // Closes two ranges around the report pipe: with report at 7 these are 3 to 6 and 8 upward.
    // With report at 3 the lower range would be empty and is skipped.
    closed = (report <= 3 ||
              ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u) == 0) &&
             ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u) == 0;
#endif
    // Without close_range, or after it failed, descriptors up to 4095 are closed one by one.
    // Closing a number that is not open only returns an error.
    if (!closed) {
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd != report) ::close(fd);
        }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Signals that the starter ignores would stay ignored across exec. The call is refused for
    // SIGKILL and SIGSTOP, which does not matter, as these cannot be ignored.
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &dfl, nullptr);
    // The blocked-signal mask is inherited through exec as well, so it is emptied.
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe, argv, envp);
    fail(errno);
    ::_exit(127);  // not reached: the lambda's own exit is not seen by the compiler
}

// fork + exec for children that must die with their starter (posix_spawn has no way to ask).
// Returns the pid, or the errno of the fork or the exec.
std::expected<pid_t, int> fork_exec(const char* exe, char* const* argv, char* const* envp,
                                    int out_w, int err_w) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd report_r(report[0]), report_w(report[1]);
    // Taken before the fork, so the child can compare it with its current parent and notice that
    // the starter has already gone.
    const pid_t starter = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) exec_child(starter, exe, argv, envp, out_w, err_w, report_w.get());
    // The starter's own write end must be closed before the read, or the read would never see end
    // of file after a successful exec.
    report_w.reset();
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report_r.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    // A whole int means that the exec or a step before it failed, while end of file means that
    // exec closed the pipe. The failed child is reaped here, because no ChildProcess will own it.
    if (n == static_cast<ssize_t>(sizeof err)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(err);
    }
    return pid;
}

// Reads the stored tail without waiting, so it should follow wait_for_stderr; otherwise the tool's
// message may still be missing.
HelperCommandError exit_error(CaptureChildStats& stats, const ExitStatus& st) {
    return HelperCommandError::Exit{read_stderr_tail(stats), st.exited, st.exited ? st.code : 0};
}

}  // namespace

// ---- Texts

std::string_view trim_ws(std::string_view s) {
    return session_text::trim(s);
}

// Counts the bytes that start a character and cuts just before the first one too many, so no
// character is split. For "žena" and a limit of 2 the cut falls after byte 3, since ž takes two
// bytes.
std::string take_chars(std::string_view s, std::size_t max_chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == max_chars) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

// Splits at Unicode white space, with runs of it counting as one break, so no empty words appear.
// The views point into the caller's string, which has to outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len;
        bool space = session_text::is_unicode_ws(decode_at(s, i, len));
        if (space && start != std::string_view::npos) {
            words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

std::string HelperCommandError::display() const {
    if (auto* s = get<Spawn>()) return fmt::format("nelze spustit: {}", s->detail);
    if (is<Timeout>()) return "neodpovědělo včas";
    // The shift turns bytes into whole MiB, so a limit of 8388608 is shown as 8.
    if (auto* t = get<TooLarge>()) return fmt::format("výstup je delší než {} MiB", t->limit >> 20);
    // Exit is the case left after the three above. A new kind of error needs its own branch before
    // this line, because std::get throws on another alternative.
    const auto& e = std::get<Exit>(value);
    if (e.exited) return fmt::format("skončilo s kódem {}: {}", e.code, e.stderr_text);
    return fmt::format("bylo ukončeno signálem: {}", e.stderr_text);
}

// ---- ChildProcess

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

// The child held so far is killed and reaped before the new one is taken over. Setting the
// source's pid to -1 keeps its destructor from killing the child that has moved.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        reset();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    reset();
}

// A child that is still unreaped is killed and then waited for, so dropping the object leaves
// neither a running process nor a zombie. The wait blocks until the kernel reports the end.
void ChildProcess::reset() {
    if (valid() && !status_) {
        kill();
        (void)wait();
    }
    pid_ = -1;
    pidfd_.reset();
    status_.reset();
}

// Takes over a direct child that nobody has reaped. From here on this object must be the only one
// to wait for the pid.
ChildProcess ChildProcess::adopt(pid_t pid) {
    ChildProcess c;
    c.pid_ = pid;
    c.pidfd_.reset(pidfd_open(pid));  // close-on-exec by the kernel's default
    return c;
}

std::expected<std::optional<ExitStatus>, int> ChildProcess::try_wait() {
    // A child can be reaped only once, so the status is remembered and later calls answer from it
    // instead of failing with ECHILD.
    if (status_) return status_;
    if (!valid()) return std::unexpected(ECHILD);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno);
    // Zero from waitpid means still running, passed on as a value that holds no status. The outer
    // expected is kept for real errors.
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = decode_status(st);
    // The pidfd has done its work once the status is known. A caller that polls has to ask for it
    // anew in each round, since it turns into -1 here.
    pidfd_.reset();
    return status_;
}

std::expected<ExitStatus, int> ChildProcess::wait() {
    if (status_) return *status_;
    if (!valid()) return std::unexpected(ECHILD);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno);
    status_ = decode_status(st);
    pidfd_.reset();
    return *status_;
}

void ChildProcess::kill() {
    // After reaping, the kernel may give the number to another process, so nothing is sent once a
    // status is stored.
    if (!valid() || status_) return;
#ifdef SYS_pidfd_send_signal
    // The pidfd stands for this very process and not for a number. The plain kill below serves
    // kernels and builds that gave no pidfd.
    if (pidfd_) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        return;
    }
#endif
    (void)::kill(pid_, SIGKILL);
}

HelperResult<PipedChild> spawn_piped(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, SpawnOptions options) {
    auto fail = [&](int err) {
        return std::unexpected(HelperCommandError{HelperCommandError::Spawn{
            fmt::format("{} ({})", utf8::lossy(program.native()), errno_text(err))}});
    };
    int out[2], err[2];
    // Close-on-exec keeps children started by other threads at the same moment from inheriting
    // these pipes. A stray copy of a write end would delay end of file until that other child
    // ended.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd err_r(err[0]), err_w(err[1]);

    // A bare name is resolved against the working directory, as the PATH search found it.
    std::string exe = program.native();
    // Neither execve nor posix_spawn searches PATH, and the added "./" states the directory
    // openly. argv[0] keeps the name as it was given.
    if (exe.find('/') == std::string::npos) exe = "./" + exe;

    std::vector<std::string> argv_s;
    argv_s.reserve(args.size() + 1);
    argv_s.push_back(program.native());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The pointers refer to the strings in argv_s, so that vector must not change any more before
    // the child has started. The same holds for env_s.
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_environment();
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    if (options.die_with_starter) {
        auto pid = fork_exec(exe.c_str(), argv.data(), envp.data(), out_w.get(), err_w.get());
        if (!pid) return fail(pid.error());
        // Only the read ends are handed out. The write ends close when this function returns,
        // which lets the readers see end of file once the child is gone.
        return PipedChild{ChildProcess::adopt(*pid), std::move(out_r), std::move(err_r)};
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    // Has to come after the two dup2 actions, because it closes the descriptors they copy from.
    // The actions run in the order in which they were added.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals and the blocked mask would otherwise pass from this process into the tool.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number directly, so errno is not consulted.
    if (rc != 0) return fail(rc);
    return PipedChild{ChildProcess::adopt(pid), std::move(out_r), std::move(err_r)};
}

// The eventfd holds a counter: several notifications before a drain add up and wake the waiter
// once. Being nonblocking, a drain with nothing pending returns at once.
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::notify() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

void Wakeup::drain() const {
    std::uint64_t count;
    (void)!::read(fd_.get(), &count, sizeof count);
}

// Returns true as soon as poll reports any of the descriptors, which includes a hang-up or an
// error, and false on timeout or failure. A negative timeout waits without end. Which descriptor
// was ready is not told, so callers look at their own state again.
bool wait_readable(std::span<const int> fds, milliseconds timeout) {
    std::array<pollfd, 8> p{};
    // At most eight descriptors are watched and further ones are left out. check_starts passes two
    // per child, which makes four children the most it can wait for by events.
    const std::size_t n = std::min(fds.size(), p.size());
    for (std::size_t i = 0; i < n; ++i)
        p[i] = pollfd{fds[i], POLLIN, 0};
    const auto until = Clock::now() + timeout;
    while (true) {
        int left = -1;
        if (timeout.count() >= 0) {
            // The rest is worked out anew in each round, so signals that interrupt poll do not
            // lengthen the wait. Rounding up avoids polls of 0 ms shortly before the end.
            auto rest = std::chrono::ceil<milliseconds>(until - Clock::now());
            left = static_cast<int>(std::max<milliseconds::rep>(rest.count(), 0));
        }
        int r = ::poll(p.data(), n, left);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// ---- Helper runs

HelperResult<std::string> run_helper(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, milliseconds deadline,
                                     std::size_t output_limit) {
    auto outcome = run_collect(program, args, deadline, output_limit);
    if (!outcome) return std::unexpected(outcome.error());
    // Size and deadline are tested before the status is dereferenced, because a run cut short by
    // them has none. Output that overflowed is refused even if the tool itself succeeded.
    if (outcome->too_large)
        return std::unexpected(HelperCommandError{HelperCommandError::TooLarge{output_limit}});
    if (outcome->timed_out)
        return std::unexpected(HelperCommandError{HelperCommandError::Timeout{}});
    const ExitStatus& st = *outcome->status;
    if (st.success()) return utf8::lossy(outcome->out);
    return std::unexpected(HelperCommandError{
        HelperCommandError::Exit{take_chars(trim_ws(utf8::lossy(outcome->err)), kStderrChars),
                                 st.exited, st.exited ? st.code : 0}});
}

HelperResult<std::string> run_pactl_json(const std::filesystem::path& pactl,
                                         const std::vector<std::string>& args,
                                         milliseconds deadline) {
    std::vector<std::string> full;
    full.reserve(args.size() + 1);
    // The format option goes before the caller's arguments, because it is a global option of pactl
    // and not one of the subcommand.
    full.emplace_back("--format=json");
    full.insert(full.end(), args.begin(), args.end());
    return run_helper(pactl, full, deadline);
}

bool pw_record_accepts_raw(const std::filesystem::path& pw_record) {
    auto outcome = run_collect(pw_record, {"--help"}, kPactlDeadline, kPactlOutputLimit);
    // When the help text cannot be had, the option is assumed to exist. The exit status does not
    // matter, and both pipes are searched because tools differ in where they print their help.
    if (!outcome || outcome->timed_out) return true;
    auto mentions = [](const std::string& t) { return t.find("--raw") != std::string::npos; };
    return mentions(outcome->out) || mentions(outcome->err);
}

// ---- Capture children

std::vector<std::string> capture_command_args(const CaptureDevice& device, bool use_pw_record,
                                              bool pw_raw) {
    const auto* source = std::get_if<DeviceTarget::Source>(&device.target.value);
    const auto* monitor = std::get_if<DeviceTarget::Monitor>(&device.target.value);
    std::vector<std::string> args;
    if (!use_pw_record) {
        args.emplace_back("--raw");
        // parec records from a source by name, so system sound uses the name of the monitor
        // source. When source is null the target must hold a monitor.
        args.push_back(fmt::format("--device={}", source ? source->name : monitor->monitor));
        args.emplace_back("--format=float32le");
        args.push_back(fmt::format("--rate={}", kSampleRate));
        args.push_back(fmt::format("--channels={}", device.channels));
        args.push_back(fmt::format("--latency-msec={}", kLatencyMs));
        args.push_back(fmt::format("--client-name={}", kClientName));
        args.push_back(fmt::format("--stream-name={} {}", kClientName, device.role));
        args.push_back(fmt::format("--property={}=1", kOwnProperty));
        return args;
    }
    if (pw_raw) args.emplace_back("--raw");
    args.push_back(fmt::format("--target={}", source ? source->name : monitor->sink));
    // pw-record is aimed at the sink itself and needs the property to record what that sink plays.
    // fmt prints the doubled braces as single ones.
    if (monitor) {
        args.push_back(
            fmt::format("--properties={{ stream.capture.sink=true {}=1 application.name={} }}",
                        kOwnProperty, kClientName));
    } else {
        args.push_back(
            fmt::format("--properties={{ {}=1 application.name={} }}", kOwnProperty, kClientName));
    }
    args.emplace_back("--format=f32");
    args.push_back(fmt::format("--rate={}", kSampleRate));
    args.push_back(fmt::format("--channels={}", device.channels));
    args.push_back(fmt::format("--latency={}ms", kLatencyMs));
    args.emplace_back("-");
    return args;
}

// Clamping to 1 to 8 channels gives frames of 4 to 32 bytes. The size is thus never zero where
// decode divides by it, and carry_ needs room for less than one more than 32 bytes.
FrameDecoder::FrameDecoder(unsigned channels) : frame_bytes_(4 * std::clamp(channels, 1u, 8u)) {}

void FrameDecoder::decode(std::span<const unsigned char> block, std::vector<float>& out) {
    auto emit = [&out](const unsigned char* p, std::size_t bytes) {
        for (std::size_t k = 0; k + 4 <= bytes; k += 4) {
            std::uint32_t u;
            std::memcpy(&u, p + k, 4);
            if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
            out.push_back(std::bit_cast<float>(u));
        }
    };
    std::size_t i = 0;
    // The rest of the last block comes first, so the channel order stays intact. With stereo and 6
    // bytes carried, the next 2 bytes complete the frame of 8; a block of 1 byte would only bring
    // carry_ to 7.
    if (carry_len_ > 0) {
        std::size_t take = std::min(frame_bytes_ - carry_len_, block.size());
        std::memcpy(carry_.data() + carry_len_, block.data(), take);
        carry_len_ += take;
        i = take;
        if (carry_len_ < frame_bytes_) return;
        emit(carry_.data(), frame_bytes_);
        carry_len_ = 0;
    }
    // The division rounds down to whole frames: 29 bytes of stereo give 24 bytes, or 6 samples,
    // and the last 5 go to carry_.
    std::size_t whole = (block.size() - i) / frame_bytes_ * frame_bytes_;
    emit(block.data() + i, whole);
    i += whole;
    carry_len_ = block.size() - i;
    if (carry_len_ > 0) std::memcpy(carry_.data(), block.data() + i, carry_len_);
}

void record_exit_reason(CaptureChildStats& stats, std::string reason) {
    std::lock_guard lock(stats.reason_mutex);
    // Later reasons are dropped, so the text stays the same however often the ended child is
    // looked at.
    if (!stats.exit_reason) stats.exit_reason = std::move(reason);
}

std::optional<std::string> read_exit_reason(CaptureChildStats& stats) {
    std::lock_guard lock(stats.reason_mutex);
    return stats.exit_reason;
}

std::string read_stderr_tail(CaptureChildStats& stats) {
    std::lock_guard lock(stats.tail_mutex);
    return stats.stderr_tail;
}

void CaptureChild::stop() {
    if (!process.valid() && readers.empty()) return;
    // The kill comes before the joins, because the readers sit in blocking reads and leave them
    // only when the write ends of the pipes close.
    process.kill();
    (void)process.wait();
    if (stats) stats->reader_ended.store(true, std::memory_order_release);
    // One deadline covers both readers, so stopping waits about 500 ms for them in total. A pipe
    // held open by another process can make a reader miss it.
    const auto deadline = Clock::now() + kReaderJoinDeadline;
    for (auto& reader : readers) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (!reader.join_for(std::max(left, milliseconds(0)))) {
            log::debug(kTarget, "čtecí vlákno zvukového procesu {} se neukončilo — odpojuji ho",
                       program);
        }
    }
    readers.clear();
}

void stop_capture_child(CaptureChild&& child) {
    // The local takes over process and readers, so the caller's object is left empty and the
    // destructor runs here.
    CaptureChild owned(std::move(child));
    owned.stop();
}

HelperResult<CaptureChild> launch_capture_child(const CaptureTool& tool,
                                                const CaptureDevice& device, SampleSink sink) {
    auto args = capture_command_args(device, tool.use_pw_record, tool.pw_raw);
    auto spawned = spawn_piped(tool.path, args);
    if (!spawned) return std::unexpected(spawned.error());
    CaptureChild child;
    child.process = std::move(spawned->process);
    child.stats = std::make_shared<CaptureChildStats>();
    child.program = tool.path.string();
    unsigned channels = std::clamp(device.channels, 1u, 8u);
    // The closure owns the read end and a share of the stats, so a reader that outlasts the
    // CaptureChild still works on valid objects. The descriptor is moved out once, when the thread
    // runs.
    child.readers.push_back(DeadlineThread::spawn(
        "capture-stdout", kTarget,
        [fd = std::make_shared<UniqueFd>(std::move(spawned->out)), stats = child.stats,
         sink = std::move(sink), channels]() mutable {
            read_capture_pipe(std::move(*fd), stats, std::move(sink), channels);
        }));
    child.readers.push_back(DeadlineThread::spawn(
        "capture-stderr", kTarget,
        [fd = std::make_shared<UniqueFd>(std::move(spawned->err)), stats = child.stats]() mutable {
            read_capture_stderr(std::move(*fd), stats);
        }));
    return child;
}

namespace {

void log_start(const CaptureTool& tool, const CaptureDevice& device) {
    auto args = capture_command_args(device, tool.use_pw_record, tool.pw_raw);
    std::string joined;
    // Arguments are joined by plain spaces without quoting, so one that contains spaces, such as
    // the stream name, cannot be told apart in the log.
    for (const auto& a : args) {
        if (!joined.empty()) joined.push_back(' ');
        joined += a;
    }
    log::info(kTarget, "spouštím {} {}", tool.path.string(), joined);
}

// Waits side by side until every child is accepted (first samples, or alive at its deadline
// when `refuse_silent` is false for it) or refused; a refused child is stopped.
void check_starts(std::vector<HelperResult<CaptureChild>>& children,
                  const std::vector<milliseconds>& deadlines,
                  const std::vector<bool>& refuse_silent) {
    const auto started = Clock::now();
    std::vector<bool> open(children.size());
    for (std::size_t i = 0; i < children.size(); ++i)
        open[i] = children[i].has_value();
    // The child is stopped before the error overwrites its slot. Clearing the open mark matters,
    // because the slot holds no child afterwards.
    auto refuse = [&](std::size_t i, HelperCommandError e) {
        stop_capture_child(std::move(*children[i]));
        children[i] = std::unexpected(std::move(e));
        open[i] = false;
    };
    while (true) {
        std::vector<int> fds;
        auto next = Clock::time_point::max();
        bool blind = false;
        const auto now = Clock::now();
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!open[i]) continue;
            CaptureChild& child = *children[i];
            auto& stats = *child.stats;
            // Samples are looked at before the exit, so a child that delivered audio and then
            // ended counts as started. Its end is found later by check_stream_alive.
            if (stats.samples.load(std::memory_order_acquire) > 0) {
                open[i] = false;
                continue;
            }
            auto st = child.process.try_wait();
            if (!st) {
                refuse(i, HelperCommandError::Spawn{errno_text(st.error())});
                continue;
            }
            if (*st) {
                stats.reader_ended.store(true, std::memory_order_release);
                // The exit may be noticed before the stderr reader has finished, and exit_error
                // copies the tail as it stands.
                wait_for_stderr(stats);
                refuse(i, exit_error(stats, **st));
                continue;
            }
            const auto deadline = started + deadlines[i];
            if (now >= deadline) {
                // At its deadline a silent child is refused as a timeout or accepted as it is,
                // depending on its own entry in refuse_silent.
                if (refuse_silent[i]) {
                    refuse(i, HelperCommandError{HelperCommandError::Timeout{}});
                } else {
                    open[i] = false;
                }
                continue;
            }
            next = std::min(next, deadline);
            fds.push_back(stats.wake.fd());
            fds.push_back(child.process.pidfd());
            blind = blind || child.process.pidfd() < 0;
        }
        // next was lowered for each child still open, so the untouched maximum means that all are
        // decided.
        if (next == Clock::time_point::max()) return;
        // Wakes at the first samples, at a child's end, or at a deadline; without a pidfd the
        // exit is looked for at the old pace.
        auto left = std::chrono::ceil<milliseconds>(next - now);
        if (blind) left = std::min(left, kStartPoll);
        // Draining comes before the counters are read again in the next round. Samples that arrive
        // in between raise the counter and notify anew, so no wake-up is lost.
        if (wait_readable(fds, left)) {
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (open[i]) children[i]->stats->wake.drain();
            }
        }
    }
}

}  // namespace

HelperResult<CaptureChild> spawn_capture_child(const CaptureTool& tool, const CaptureDevice& device,
                                               StreamKind kind, SampleSink sink,
                                               milliseconds mic_deadline) {
    log_start(tool, device);
    std::vector<HelperResult<CaptureChild>> children;
    children.push_back(launch_capture_child(tool, device, std::move(sink)));
    if (!children[0]) return std::move(children[0]);
    const bool mic = kind == StreamKind::Mic;
    // A microphone that stays silent until mic_deadline is refused. Other streams are accepted
    // after 200 ms even without samples, as long as the process is alive.
    check_starts(children, {mic ? mic_deadline : kSystemStartDeadline}, {mic});
    return std::move(children[0]);
}

std::vector<HelperResult<CaptureChild>> spawn_capture_children(const CaptureTool& tool,
                                                               std::vector<ChildStart> starts) {
    std::vector<HelperResult<CaptureChild>> children;
    // All children are launched before any is waited for, and the result keeps the order of the
    // starts. A failed launch stays in its place as an error.
    for (auto& s : starts) {
        log_start(tool, *s.device);
        children.push_back(launch_capture_child(tool, *s.device, std::move(s.sink)));
    }
    // The deadlines run side by side from one starting point, so three silent streams take about
    // 200 ms together and not 600.
    check_starts(children, std::vector<milliseconds>(children.size(), kSystemStartDeadline),
                 std::vector<bool>(children.size(), false));
    return children;
}

// A result of true means that the stream is over, false that it still runs. The reason is recorded
// on the way for describe_exit, except when the process could not be asked.
bool check_stream_alive(CaptureChild& child) {
    auto& stats = *child.stats;
    const bool ended = stats.reader_ended.load(std::memory_order_acquire);
    // Only a closed output earns a wait. While the reader still runs the deadline has passed at
    // the first comparison, so the look costs one try_wait.
    const auto deadline = Clock::now() + (ended ? kStoppedPipeGrace : milliseconds(0));
    while (true) {
        auto st = child.process.try_wait();
        if (!st) return ended;
        if (*st) {
            stats.reader_ended.store(true, std::memory_order_release);
            wait_for_stderr(stats);
            const ExitStatus& s = **st;
            record_exit_reason(stats, s.exited ? fmt::format("skončil s kódem {}", s.code)
                                               : std::string("byl ukončen signálem"));
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            if (!ended) return false;
            // The process still runs but its output has stayed closed for 200 ms, so no more audio
            // can come from it. Stopping it is left to the caller.
            record_exit_reason(stats, "přestal posílat zvuk");
            return true;
        }
        // Its output has closed: wait for its end, which the pidfd reports.
        const int fds[] = {child.process.pidfd()};
        auto left = std::chrono::ceil<milliseconds>(deadline - now);
        // Without a pidfd the wait is cut into steps of 5 ms, each followed by another try_wait.
        if (child.process.pidfd() < 0) left = std::min(left, kExitPoll);
        wait_readable(fds, left);
    }
}

std::optional<std::string> describe_exit(const CaptureChild& child) {
    auto reason = read_exit_reason(*child.stats);
    if (!reason) return std::nullopt;
    std::string tail = read_stderr_tail(*child.stats);
    // A silent tool gives the bare reason, otherwise its message follows after a colon.
    if (tail.empty()) return reason;
    return fmt::format("{}: {}", *reason, tail);
}

// ---- CapturePids

std::vector<std::uint32_t> CapturePids::get() const {
    // The caller gets a copy, so it can go through the ids without holding the lock while set()
    // replaces the list.
    std::lock_guard lock(mutex_);
    return ids_;
}

void CapturePids::set(std::vector<std::uint32_t> ids) {
    std::lock_guard lock(mutex_);
    ids_ = std::move(ids);
}

}  // namespace kelvarin::capture
