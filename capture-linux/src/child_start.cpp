// The start of capture children: logged and launched together, then checked side by side until
// each delivers, lives long enough or ends.
#include <fmt/format.h>

#include "child.hpp"
#include "child_detail.hpp"
#include "pactl.hpp"

namespace kelvarin::capture {

using namespace detail;

namespace {

// A tool that cannot open its device ends within some 20-70 ms; a child alive after this is
// taken as started, and a later death is the supervisor's to restart.
constexpr milliseconds kSystemStartDeadline{200};
constexpr milliseconds kStartPoll{10};

HelperCommandError exit_error(CaptureChildStats& stats, const ExitStatus& st) {
    return HelperCommandError::Exit{stats.stderr_tail(), st.exited, st.exited ? st.code : 0};
}

void log_start(const CaptureTool& tool, const CaptureDevice& device) {
    auto args = capture_command_args(device, tool.use_pw_record, tool.pw_raw);
    std::string joined;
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
            if (stats.samples() > 0) {
                open[i] = false;
                continue;
            }
            auto st = child.process.try_wait();
            if (!st) {
                refuse(i, HelperCommandError::Spawn{errno_text(st.error())});
                continue;
            }
            if (*st) {
                stats.end_reader();
                stats.wait_for_stderr(kStderrGrace);
                refuse(i, exit_error(stats, **st));
                continue;
            }
            const auto deadline = started + deadlines[i];
            if (now >= deadline) {
                if (refuse_silent[i]) {
                    refuse(i, HelperCommandError{HelperCommandError::Timeout{}});
                } else {
                    open[i] = false;
                }
                continue;
            }
            next = std::min(next, deadline);
            fds.push_back(stats.wake().fd());
            fds.push_back(child.process.pidfd());
            blind = blind || child.process.pidfd() < 0;
        }
        if (next == Clock::time_point::max()) return;
        // Wakes at the first samples, at a child's end, or at a deadline; without a pidfd the
        // exit is looked for at the old pace.
        auto left = std::chrono::ceil<milliseconds>(next - now);
        if (blind) left = std::min(left, kStartPoll);
        if (wait_readable(fds, left)) {
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (open[i]) children[i]->stats->wake().drain();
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
    check_starts(children, {mic ? mic_deadline : kSystemStartDeadline}, {mic});
    return std::move(children[0]);
}

std::vector<HelperResult<CaptureChild>> spawn_capture_children(const CaptureTool& tool,
                                                               std::vector<ChildStart> starts) {
    std::vector<HelperResult<CaptureChild>> children;
    for (auto& s : starts) {
        log_start(tool, *s.device);
        children.push_back(launch_capture_child(tool, *s.device, std::move(s.sink)));
    }
    check_starts(children, std::vector<milliseconds>(children.size(), kSystemStartDeadline),
                 std::vector<bool>(children.size(), false));
    return children;
}

}  // namespace kelvarin::capture
