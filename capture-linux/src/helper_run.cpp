// Short helper runs (pactl, pw-record --help): to their end or their deadline, with bounded
// output.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "child.hpp"
#include "child_detail.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::capture {

using namespace detail;

namespace {

// The wait for each pipe after the child's exit, when some other process may still keep it open.
constexpr milliseconds kOutputJoinDeadline{300};

// One pipe read by the helper runner.
struct Stream {
    // Closed and reset as soon as eof is set, so eof also means that there is nothing left to
    // poll.
    UniqueFd fd;
    std::string data;
    // Text beyond this is read and thrown away, so that a talkative child does not block on a full
    // pipe.
    std::size_t cap = std::string::npos;
    bool eof = false;
    // Beyond this the output is refused as a whole (`overflow`), not cut.
    std::size_t limit = std::string::npos;
    bool overflow = false;
};

// Reads from every open stream that poll reports ready, or returns after `timeout`; also wakes
// when `wake_fd` (the child's pidfd) turns readable.
void pump_once(Stream& a, Stream& b, int wake_fd, milliseconds timeout) {
    // A finished stream gets -1, which poll skips; its closed pipe would otherwise have no valid
    // descriptor here.
    pollfd fds[3] = {{a.eof ? -1 : a.fd.get(), POLLIN, 0},
                     {b.eof ? -1 : b.fd.get(), POLLIN, 0},
                     {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 3, static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0)));
    if (r <= 0) return;  // timeout, or EINTR: the caller loops
    Stream* streams[2] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
        Stream& s = *streams[k];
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
        // Checked before appending, so data never exceeds the limit: with a limit of 100, 90 bytes
        // held and a chunk of 20, all of it is discarded. Exactly 100 is still accepted.
        if (s.limit != std::string::npos && s.data.size() + chunk.size() > s.limit) {
            s.overflow = true;
            s.eof = true;
            s.fd.reset();
            s.data.clear();
            continue;
        }
        // Holds until the first other character is stored, so blanks spread over several blocks
        // are skipped too.
        if (s.cap != std::string::npos && s.data.empty()) {
            // Leading blanks of a bounded stream do not count against its bound.
            auto first = chunk.find_first_not_of(" \t\r\n\f\v");
            chunk = first == std::string_view::npos ? std::string_view() : chunk.substr(first);
        }
        // Keeps what still fits: with a cap of 10 and 8 held, 2 more bytes are taken. A stream
        // without a cap takes the whole chunk.
        if (s.data.size() < s.cap) s.data.append(chunk.substr(0, s.cap - s.data.size()));
    }
}

// The status is empty when the run was cut short by the deadline or by too much output, so those
// two flags must be looked at first.
struct RunOutcome {
    std::optional<ExitStatus> status;
    bool timed_out = false;
    bool too_large = false;
    std::string out;
    std::string err;
};

// Polls both pipes and the child's exit together, as reading one pipe to its end first could leave
// the child stuck writing to the other. An error is returned only when the child cannot be started
// or its state cannot be read; a timeout or too much output is part of the outcome.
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
        // Asked before the deadline is checked, so a child that ended just in time still counts as
        // ended.
        auto st = child.try_wait();
        if (!st)
            return std::unexpected(
                HelperCommandError{HelperCommandError::Spawn{errno_text(st.error())}});
        if (*st) {
            outcome.status = **st;
            break;
        }
        // The stream is closed by now and nothing more of it is wanted, so there is no reason to
        // wait for the child's own end.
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
        // The cast rounds down, so 0.6 ms left would become a timeout of 0 and a busy loop; the
        // extra millisecond prevents that.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
        // Without a pidfd the child's exit does not wake poll, so the wait is cut into short steps
        // and try_wait is asked again.
        pump_once(out, err, wake, wake >= 0 ? left : std::min(left, kExitPoll));
    }

    // The child has ended; another process may still hold its pipes.
    for (Stream* s : {&out, &err}) {
        // Each pipe gets its own period, but both are read during either one.
        const auto until = Clock::now() + kOutputJoinDeadline;
        while (!s->eof) {
            auto now = Clock::now();
            if (now >= until) break;
            // The pidfd is left out because it stays readable after the exit and would make every
            // poll return at once.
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
    // Set again here because the limit can also be passed while the last output is drained.
    outcome.too_large = out.overflow;
    outcome.out = std::move(out.data);
    outcome.err = std::move(err.data);
    return outcome;
}

}  // namespace

std::string HelperCommandError::display() const {
    if (auto* s = get<Spawn>()) return fmt::format("nelze spustit: {}", s->detail);
    if (is<Timeout>()) return "neodpovědělo včas";
    // The shift turns bytes into whole MiB: 16777216 shows as 16, and anything below 1048576 as 0.
    if (auto* t = get<TooLarge>()) return fmt::format("výstup je delší než {} MiB", t->limit >> 20);
    // The other three kinds have returned above; std::get would throw if a further kind were added
    // without a branch of its own.
    const auto& e = std::get<Exit>(value);
    if (e.exited) return fmt::format("skončilo s kódem {}: {}", e.code, e.stderr_text);
    return fmt::format("bylo ukončeno signálem: {}", e.stderr_text);
}

// ---- Helper runs

HelperResult<std::string> run_helper(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, milliseconds deadline,
                                     std::size_t output_limit) {
    auto outcome = run_collect(program, args, deadline, output_limit);
    if (!outcome) return std::unexpected(outcome.error());
    // Both flags are checked before the status is dereferenced, since an early end leaves it
    // empty.
    if (outcome->too_large)
        return std::unexpected(HelperCommandError{HelperCommandError::TooLarge{output_limit}});
    if (outcome->timed_out)
        return std::unexpected(HelperCommandError{HelperCommandError::Timeout{}});
    const ExitStatus& st = *outcome->status;
    if (st.success()) return utf8::lossy(outcome->out);
    // Only the start of the error text is kept, trimmed first so that blanks do not use up its
    // length. For a child ended by a signal the code is 0, and `exited` tells the two cases apart.
    return std::unexpected(HelperCommandError{HelperCommandError::Exit{
        utf8::take_chars(utf8::trim_space(utf8::lossy(outcome->err)), kStderrChars), st.exited,
        st.exited ? st.code : 0}});
}

HelperResult<std::string> run_pactl_json(const std::filesystem::path& pactl,
                                         const std::vector<std::string>& args,
                                         milliseconds deadline) {
    std::vector<std::string> full;
    full.reserve(args.size() + 1);
    // Put before the caller's arguments, as it is an option of pactl itself and not of the
    // subcommand.
    full.emplace_back("--format=json");
    full.insert(full.end(), args.begin(), args.end());
    return run_helper(pactl, full, deadline);
}

bool pw_record_accepts_raw(const std::filesystem::path& pw_record) {
    auto outcome = run_collect(pw_record, {"--help"}, kPactlDeadline, kPactlOutputLimit);
    // When the help cannot be had in time, support is assumed.
    if (!outcome || outcome->timed_out) return true;
    auto mentions = [](const std::string& t) { return t.find("--raw") != std::string::npos; };
    // The exit code is ignored and both outputs are searched, so help printed to stderr or with a
    // failing code still counts.
    return mentions(outcome->out) || mentions(outcome->err);
}

}  // namespace kelvarin::capture
