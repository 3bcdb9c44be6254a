// Child processes: spawning by argv with piped output, waiting, killing, and the descriptors
// a thread waits on.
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
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "child.hpp"
#include "child_detail.hpp"
#include "kelvarin/core/utf8.hpp"

extern char** environ;

namespace kelvarin::capture {

using namespace detail;

std::string detail::errno_text(int err) {
    return std::generic_category().message(err);
}

namespace {

// Exactly one of the two readings applies: exit code 3 gives `exited` true with `code` 3, death by
// SIGKILL gives `exited` false with `signal` 9.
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

// Returns -1 when the headers lack the call or the kernel refuses it. `ChildProcess` then signals
// by pid, and `terminate` has no descriptor to wait on.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Gives the child the C locale, so its output does not depend on the user's language. The old
// entries are dropped rather than followed by a second one, because a lookup usually takes the
// first match; `LC_ALL` overrides the remaining `LC_` variables.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("LC_ALL=") || kv.starts_with("LANG=")) continue;
        env.emplace_back(kv);
    }
    env.emplace_back("LC_ALL=C");
    env.emplace_back("LANG=C");
    return env;
}

// What the forked child runs until exec; only async-signal-safe calls. Reports a failure
// through `report` (close-on-exec, so a successful exec closes it empty).
[[noreturn]] void exec_child(pid_t starter, const char* exe, char* const* argv, char* const* envp,
                             int out_w, int err_w, int report) {
    // Sends the errno as one whole int, which `fork_exec` takes as the sign of failure. `_exit`
    // skips exit handlers and stdio flushing, which would act on the starter's memory.
    auto fail = [report](int err) {
        (void)!::write(report, &err, sizeof err);
        ::_exit(127);
    };
    // The kernel ties this signal to the thread that forked, not to the whole process, so the
    // child is also killed when that thread ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The starter may have ended between fork and prctl.
    if (::getppid() != starter) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(errno);
    // `dup2` leaves close-on-exec off on the copies, so 0 to 2 survive the exec although the pipe
    // ends themselves do not.
    if (::dup2(null, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(errno);
    // Everything else is ours: the report pipe stays until exec closes it.
    bool closed = false;
#ifdef SYS_close_range
    // Closes everything on both sides of `report`: with `report` 7 that is 3 to 6, then 8 upwards.
    // With `report` 3 the first range would be 3 to 2, which the kernel rejects, so it is skipped.
    // The child has its own descriptor table, so the starter's descriptors stay open.
    closed = (report <= 3 ||
              ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u) == 0) &&
             ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u) == 0;
#endif
    if (!closed) {
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd != report) ::close(fd);
        }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Comes before the unblocking, or a pending signal could run one of the starter's handlers in
    // shared memory. It also undoes ignored signals, which an exec would pass on. SIGKILL and
    // SIGSTOP cannot be set, and that error is ignored.
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe, argv, envp);
    fail(errno);
    ::_exit(127);  // not reached: the lambda's own exit is not seen by the compiler
}

// vfork + exec for children that must die with their starter (posix_spawn has no way to ask).
// The child borrows the starter's memory until its exec instead of copying the page tables of
// a program with a web view loaded. Every signal stays blocked across the vfork, so no handler
// of ours runs in the child; it unblocks them once its handlers are the defaults.
// Returns the pid, or the errno of the vfork or the exec.
std::expected<pid_t, int> fork_exec(const char* exe, char* const* argv, char* const* envp,
                                    int out_w, int err_w) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd report_r(report[0]), report_w(report[1]);
    // Taken before the vfork, so the child can compare it with its parent and notice that the
    // starter has gone.
    const pid_t starter = ::getpid();
    const int report_fd = report_w.get();
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(starter, exe, argv, envp, out_w, err_w, report_fd);
    // Saved at once, before a later call can overwrite errno.
    const int spawn_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(spawn_err);
    // While this end stays open, the read below would never see end of file after a successful
    // exec.
    report_w.reset();
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report_r.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    // A full int means the child failed before or at its exec, so it is reaped here and leaves no
    // zombie. End of file gives 0 bytes and means the program is running.
    if (n == static_cast<ssize_t>(sizeof err)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(err);
    }
    return pid;
}

}  // namespace

// ---- ChildProcess

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

// The child held so far is killed and reaped before the new one is taken over. The source is left
// with pid -1, so its destructor does not touch the moved child.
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

// Blocks until a running child is gone. One whose status is known has already been reaped and is
// neither signalled nor waited for.
void ChildProcess::reset() {
    if (valid() && !status_) {
        kill();
        (void)wait();
    }
    pid_ = -1;
    pidfd_.reset();
    status_.reset();
}

// Takes ownership: from here on, destroying the object kills the child if it has not been reaped.
ChildProcess ChildProcess::adopt(pid_t pid) {
    ChildProcess c;
    c.pid_ = pid;
    c.pidfd_.reset(pidfd_open(pid));  // close-on-exec by the kernel's default
    return c;
}

// An empty optional means the child still runs; an error is an errno, ECHILD when there is no
// child.
std::expected<std::optional<ExitStatus>, int> ChildProcess::try_wait() {
    if (status_) return status_;
    if (!valid()) return std::unexpected(ECHILD);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno);
    if (r == 0) return std::optional<ExitStatus>{};
    // The kernel hands out an exit status only once, so it is kept for later calls of `try_wait`
    // and `wait`.
    status_ = decode_status(st);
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
    send_signal(SIGKILL);
}

void ChildProcess::send_signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    if (!valid() || status_) return;
#ifdef SYS_pidfd_send_signal
    if (pidfd_) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
        return;
    }
#endif
    (void)::kill(pid_, sig);
}

// True means the child had ended, or there was none; false means SIGKILL was sent, at once if
// there is no pidfd. The child is not reaped here, so `wait` or `try_wait` still has to follow.
bool ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (!valid() || status_) return true;
    if (pidfd_) {
        send_signal(SIGTERM);
        // The descriptor becomes readable when the child has ended.
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{pidfd_.get(), POLLIN, 0};
            // A negative timeout would make poll wait forever, so a passed deadline counts as 0.
            // An interrupted poll waits only for the rest of `grace`.
            const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) break;
        }
    }
    kill();
    return false;
}

// The caller gets the read ends. The write ends close on return, so a reader sees end of file once
// no process holds the child's output open.
HelperResult<PipedChild> spawn_piped(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, SpawnOptions options) {
    auto fail = [&](int err) {
        return std::unexpected(HelperCommandError{HelperCommandError::Spawn{
            fmt::format("{} ({})", utf8::lossy(program.native()), errno_text(err))}});
    };
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd err_r(err[0]), err_w(err[1]);

    // A bare name is resolved against the working directory, as the PATH search found it.
    std::string exe = program.native();
    // Only the path to execute changes; `argv[0]` keeps the bare name.
    if (exe.find('/') == std::string::npos) exe = "./" + exe;

    std::vector<std::string> argv_s;
    argv_s.reserve(args.size() + 1);
    argv_s.push_back(program.native());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The pointers lead into `argv_s`, which must not grow or change until the child has been
    // started; the same holds for `envp` and `env_s`.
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
        return PipedChild{ChildProcess::adopt(*pid), std::move(out_r), std::move(err_r)};
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    // The actions run in the order they were added, so this one has to follow the `dup2` steps
    // that still need the pipe ends.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // `posix_spawn` returns the error number itself and does not report it through errno.
    if (rc != 0) return fail(rc);
    return PipedChild{ChildProcess::adopt(pid), std::move(out_r), std::move(err_r)};
}

// Non-blocking, so `drain` returns at once when nothing was notified.
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::notify() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

// One read takes the whole count: three `notify` calls before it read as 3 and leave the
// descriptor unreadable.
void Wakeup::drain() const {
    std::uint64_t count;
    (void)!::read(fd_.get(), &count, sizeof count);
}

// A negative timeout waits without limit and 0 only looks once. True also covers a closed or
// failed descriptor, since poll reports those unasked; false means timeout or a poll error.
bool wait_readable(std::span<const int> fds, milliseconds timeout) {
    std::array<pollfd, 8> p{};
    const std::size_t n = std::min(fds.size(), p.size());
    for (std::size_t i = 0; i < n; ++i)
        p[i] = pollfd{fds[i], POLLIN, 0};
    const auto until = Clock::now() + timeout;
    while (true) {
        int left = -1;
        if (timeout.count() >= 0) {
            // Rounded up, so a rest of 0.4 ms waits 1 ms and does not spin with a timeout of 0.
            auto rest = std::chrono::ceil<milliseconds>(until - Clock::now());
            left = static_cast<int>(std::max<milliseconds::rep>(rest.count(), 0));
        }
        int r = ::poll(p.data(), n, left);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace kelvarin::capture
