// The supervisor's clock, and the reopening of one stream on its planned device.
#include <poll.h>

#include <cerrno>

#include <fmt/format.h>

#include "child_detail.hpp"
#include "kelvarin/core/log.hpp"
#include "supervisor.hpp"

namespace kelvarin::capture {

using namespace detail;

// ---- Supervisor

namespace {

class SteadyClock final : public SupervisorClock {
  public:
    Clock::time_point now() override { return Clock::now(); }
    // True when a descriptor has an event, false when the time is up or poll fails.
    // `time_point::max()` stands for no deadline and is tested first, so it never enters the
    // arithmetic.
    bool wait(std::span<pollfd> fds, Clock::time_point until) override {
        while (true) {
            int timeout = -1;
            if (until != Clock::time_point::max()) {
                auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
                // Keeps the value within poll's int. The cap of 1 << 30 ms is about 12.4 days, so
                // for a later `until` a false can come before that time is reached.
                timeout = static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 1 << 30));
            }
            int r = ::poll(fds.data(), fds.size(), timeout);
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }
};

}  // namespace

// The clock holds no state, so all callers share one instance, created on the first call.
std::shared_ptr<SupervisorClock> steady_supervisor_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

// Stops the stream's current child, then launches one on the planned device. The plan and stream
// locks are taken one after the other, never together, and the caller must hold neither. False
// means no new child runs: the early checks leave the old one alone, while a failed launch leaves
// the slot empty.
bool reopen_stream(SupervisorContext& ctx, StreamKind kind) {
    std::optional<CaptureDevice> device;
    {
        std::lock_guard lock(ctx.plan->mutex);
        if (!ctx.plan->plan) return false;
        // Copied out, so the plan may change once the lock is released. A plan always names a
        // microphone but may lack a system device.
        device =
            kind == StreamKind::Mic ? std::optional(ctx.plan->plan->mic) : ctx.plan->plan->system;
    }
    if (!device) return false;
    // A segment opened without a system source has nowhere to put its samples.
    if (kind == StreamKind::System && !ctx.sources->has_system()) return false;

    {
        std::lock_guard lock(ctx.streams->mutex);
        auto& slot = slot_of(ctx.streams->streams, kind);
        if (slot) {
            // The old child is stopped before the replacement is launched, so the two do not run
            // side by side.
            stop_capture_child(std::move(*slot));
            slot.reset();
        }
        // The list holds running children only, also when no replacement comes.
        set_capture_pids(*ctx.pids, capture_pids_of(ctx.streams->streams));
    }

    auto& gate = kind == StreamKind::Mic ? ctx.mic_gate : ctx.system_gate;
    // Has to come before the launch, because the sink given to the new child carries this id.
    const auto id = gate->admit_restart(*ctx.sources, kind);
    auto launched =
        launch_capture_child(ctx.tool, *device, gated_sink(gate, ctx.sources, kind, id));
    if (!launched) {
        std::string text = kind == StreamKind::Mic
                               ? fmt::format(
                                     "Mikrofon „{}“ se po změně zařízení nepodařilo znovu otevřít "
                                     "({}) — zbytek schůzky "
                                     "nemusí obsahovat tvůj hlas.",
                                     device->source_name(), launched.error().display())
                               : fmt::format(
                                     "Zvuk systému se po změně zařízení nepodařilo znovu otevřít "
                                     "({}) — ostatní účastníky "
                                     "teď neslyším.",
                                     launched.error().display());
        // Logged first, since the next line moves the text away.
        log::error(kTarget, "{}", text);
        ctx.problem->set(kind, std::move(text));
        return false;
    }

    std::lock_guard lock(ctx.streams->mutex);
    auto& slot = slot_of(ctx.streams->streams, kind);
    // The lock was free during the launch, so another child may have filled the slot meanwhile. It
    // is stopped, and the one launched here takes its place.
    if (slot) {
        stop_capture_child(std::move(*slot));
        slot.reset();
    }
    slot.emplace(std::move(*launched));
    set_capture_pids(*ctx.pids, capture_pids_of(ctx.streams->streams));
    // Only this stream has recovered; another stream's failure still stands.
    ctx.problem->clear(kind);
    return true;
}

}  // namespace kelvarin::capture
