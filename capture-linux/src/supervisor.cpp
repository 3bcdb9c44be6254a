// The supervisor thread: restarts dead children in paced steps, gives up in a crash loop and
// tries again, and follows the server's default devices and the places of our streams.
#include "supervisor.hpp"

#include <poll.h>

#include <algorithm>

#include <fmt/format.h>

#include "device_follow.hpp"
#include "kelvarin/core/log.hpp"
#include "restart_pacer.hpp"

namespace kelvarin::capture {

namespace {

using std::chrono::milliseconds;

constexpr const char* kTarget = log::target::kCapture;

constexpr const char* kGiveUpText =
    "Nahrávací proces opakovaně padá — zbytek schůzky může být neúplný. Zkus aplikaci restartovat.";

const char* kind_line(StreamKind kind) {
    return kind == StreamKind::Mic ? "nahrávací proces mikrofonu skončil ({}) — spouštím znovu"
                                   : "nahrávací proces zvuku systému skončil ({}) — spouštím znovu";
}

void log_restart(StreamKind kind, const std::optional<std::string>& why) {
    log::warn(kTarget, fmt::runtime(kind_line(kind)), why.value_or("bez důvodu"));
}

class Supervisor {
  public:
    explicit Supervisor(SupervisorContext& ctx)
        : ctx_(ctx), pacer_(ctx.timing), follower_(ctx, mic_, system_) {
        if (ctx_.started) {
            mic_deadline_ = *ctx_.started + ctx_.timing.mic_start_deadline;
            std::lock_guard lock(ctx_.streams->mutex);
            if (ctx_.streams->streams.mic) opened_mic_ = ctx_.streams->streams.mic->stats;
        }
        if (ctx_.events) {
            listener_ = ctx_.events->listen(kDefaultsKinds | kStreamsKinds);
            // An event that came before the registration is found by a first round.
            listener_->notify();
        }
    }

    // Sleeps until something needs the supervisor; false once the stop flag is seen.
    bool wait() {
        std::vector<pollfd> fds;
        auto add = [&](int fd) {
            if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
        };
        add(ctx_.stop->wake.fd());
        bool blind = false;  // a child whose end no descriptor reports
        {
            std::lock_guard lock(ctx_.streams->mutex);
            for (const auto* c : {&ctx_.streams->streams.mic, &ctx_.streams->streams.system}) {
                if (!*c) continue;
                add((*c)->process.pidfd());
                add((*c)->stats->wake().fd());
                blind = blind || (*c)->process.pidfd() < 0;
            }
        }
        for (auto* st : {&mic_, &system_}) {
            if (!st->next) continue;
            add(st->next->process.pidfd());
            add(st->next->stats->wake().fd());
        }
        add(ctx_.mic_gate->switched().fd());
        add(ctx_.system_gate->switched().fd());
        if (listener_) add(listener_->fd());

        auto wake_at = next_wake();
        const auto now = ctx_.clock->now();
        if (blind) wake_at = std::min(wake_at, now + ctx_.timing.tick);
        if (ctx_.stop->requested()) return false;
        const bool ready = ctx_.clock->wait(fds, wake_at);
        if (ctx_.stop->requested()) return false;
        if (ready) {
            // Wake-ups are counters: emptied here, their causes are looked at by the round.
            ctx_.mic_gate->switched().drain();
            ctx_.system_gate->switched().drain();
            if (listener_) listener_->drain();
            std::lock_guard lock(ctx_.streams->mutex);
            for (const auto* c : {&ctx_.streams->streams.mic, &ctx_.streams->streams.system}) {
                if (*c) (*c)->stats->wake().drain();
            }
            for (auto* st : {&mic_, &system_}) {
                if (st->next) st->next->stats->wake().drain();
            }
        }
        return true;
    }

    // Everything due after a wake-up.
    void round() {
        const auto now = ctx_.clock->now();
        follower_.finish_switches(now);
        check_deaths();
        note_deliveries(now);
        restart_due(now);
        retry_empty(now);
        confirm_recovery();
        check_microphone_start(now);
        follower_.check_devices(now);
    }

  private:
    StreamState& state_of(StreamKind kind) { return kind == StreamKind::Mic ? mic_ : system_; }

    Clock::time_point next_wake() const {
        auto at = follower_.next_wake();
        if (mic_deadline_) at = std::min(at, *mic_deadline_);
        if (auto step = pacer_.next_step()) at = std::min(at, *step);
        if (auto check = pacer_.next_recovery()) at = std::min(at, *check);
        for (const auto* st : {&mic_, &system_}) {
            if (st->retry_at) at = std::min(at, *st->retry_at);
        }
        return at;
    }

    // A dead child is stopped at once and waits for the next restart step.
    void check_deaths() {
        bool mic_dead = false, system_dead = false;
        std::optional<std::string> mic_why, system_why;
        {
            std::lock_guard lock(ctx_.streams->mutex);
            auto& s = ctx_.streams->streams;
            if (s.mic && check_stream_alive(*s.mic)) {
                mic_dead = true;
                mic_why = describe_exit(*s.mic);
            }
            if (s.system && check_stream_alive(*s.system)) {
                system_dead = true;
                system_why = describe_exit(*s.system);
            }
        }
        // An old child that dies during a switch hands over to the new one at once.
        for (auto [dead, kind] :
             {std::pair{&mic_dead, StreamKind::Mic}, std::pair{&system_dead, StreamKind::System}}) {
            if (*dead && state_of(kind).next) {
                follower_.complete_switch(kind);
                *dead = false;
            }
        }
        if (!mic_dead && !system_dead) return;
        {
            std::lock_guard lock(ctx_.streams->mutex);
            for (auto [dead, kind] : {std::pair{mic_dead, StreamKind::Mic},
                                      std::pair{system_dead, StreamKind::System}}) {
                if (!dead) continue;
                auto& slot = slot_of(ctx_.streams->streams, kind);
                stop_capture_child(std::move(*slot));
                slot.reset();
            }
            set_capture_pids(*ctx_.pids, capture_pids_of(ctx_.streams->streams));
        }
        if (mic_dead) pacer_.died(StreamKind::Mic, std::move(mic_why));
        if (system_dead) pacer_.died(StreamKind::System, std::move(system_why));
    }

    // A restarted stream whose child goes on delivering has recovered: a later outage gets a
    // fresh budget of restarts.
    void note_deliveries(Clock::time_point now) {
        std::lock_guard lock(ctx_.streams->mutex);
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            const auto& slot = slot_of(ctx_.streams->streams, kind);
            pacer_.delivering(kind, slot && slot->stats->samples() > 0, now);
        }
    }

    void restart_due(Clock::time_point now) {
        auto due = pacer_.next_step();
        if (!due || now < *due) return;
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            std::lock_guard lock(ctx_.streams->mutex);
            if (slot_of(ctx_.streams->streams, kind)) pacer_.filled(kind);
        }
        auto step = pacer_.take(now);
        if (!step.given_up.empty()) {
            give_up(now, step);
            return;
        }
        for (auto& r : step.restart) {
            log_restart(r.kind, r.why);
            if (!reopen_stream(ctx_, r.kind))
                state_of(r.kind).retry_at = now + ctx_.timing.retry_every;
        }
    }

    void give_up(Clock::time_point now, const RestartPacer::Step& step) {
        // The dead children are gone already; the streams are tried again later, when a sound
        // server that went away may be back.
        for (auto kind : step.given_up)
            state_of(kind).retry_at = now + ctx_.timing.retry_every;
        if (step.newly_given_up) log::error(kTarget, "{}", kGiveUpText);
        ctx_.problem->set_general(kGiveUpText);
    }

    // The give-up text goes once every planned stream delivers again, however it came back (a
    // retry, a device change, a stream the server moved): a tool started while the server is
    // still away ends without a sample.
    void confirm_recovery() {
        if (!pacer_.gave_up()) return;
        std::lock_guard lock(ctx_.streams->mutex);
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            if (!planned(kind)) continue;
            const auto& slot = slot_of(ctx_.streams->streams, kind);
            if (!slot || slot->stats->samples() == 0) return;
        }
        pacer_.recovered();
        for (auto* st : {&mic_, &system_})
            st->retry_at.reset();
        log::info(kTarget, "nahrávací procesy zase dodávají zvuk");
        ctx_.problem->clear_general();
    }

    // The microphone's children start beside the system stream's without waiting for its first
    // block; one that has delivered nothing by its deadline is reported until it delivers.
    void check_microphone_start(Clock::time_point now) {
        std::lock_guard lock(ctx_.streams->mutex);
        const auto& mic = ctx_.streams->streams.mic;
        const bool delivered = mic && mic->stats->samples() > 0;
        if (mic_silent_ && delivered) {
            mic_silent_ = false;
            ctx_.problem->clear(StreamKind::Mic);
        }
        if (!mic_deadline_ || now < *mic_deadline_) return;
        mic_deadline_.reset();
        // A child started since (a restart, a switch) is no longer the one the open started.
        if (!mic || delivered || mic->stats != opened_mic_) return;
        std::optional<std::string> name;
        {
            std::lock_guard plan_lock(ctx_.plan->mutex);
            if (ctx_.plan->plan) name = ctx_.plan->plan->mic.source_name();
        }
        std::string text = fmt::format(
            "Mikrofon „{}“ nelze nahrávat: {}. Zkontroluj, že je připojený a že ho nezabral "
            "jiný program.",
            name.value_or(""), HelperCommandError{HelperCommandError::Timeout{}}.display());
        log::warn(kTarget, "{}", text);
        ctx_.problem->set(StreamKind::Mic, std::move(text));
        mic_silent_ = true;
    }

    // Empty streams (given up, or a reopen that failed, or a system stream that did not start
    // with the segment) are tried again every `retry_every`.
    void retry_empty(Clock::time_point now) {
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            {
                std::lock_guard lock(ctx_.streams->mutex);
                if (slot_of(ctx_.streams->streams, kind)) continue;
            }
            auto& st = state_of(kind);
            if (pacer_.waiting(kind)) continue;
            if (st.next || !planned(kind)) {
                st.retry_at.reset();
                continue;
            }
            if (!st.retry_at) {
                st.retry_at = now + ctx_.timing.retry_every;
                continue;
            }
            if (now < *st.retry_at) continue;
            log::info(kTarget, "zkouším znovu spustit nahrávací proces {}", kind_name(kind));
            if (reopen_stream(ctx_, kind)) {
                st.retry_at.reset();
            } else {
                st.retry_at = now + ctx_.timing.retry_every;
            }
        }
    }

    bool planned(StreamKind kind) {
        if (kind == StreamKind::System && !ctx_.sources->has_system()) return false;
        std::lock_guard lock(ctx_.plan->mutex);
        if (!ctx_.plan->plan) return false;
        return kind == StreamKind::Mic || ctx_.plan->plan->system.has_value();
    }

    SupervisorContext& ctx_;
    std::shared_ptr<const Wakeup> listener_;
    RestartPacer pacer_;
    StreamState mic_, system_;
    // The microphone's start deadline, and whether its silence is reported.
    std::optional<Clock::time_point> mic_deadline_;
    std::shared_ptr<CaptureChildStats> opened_mic_;
    bool mic_silent_ = false;
    DeviceFollower follower_;
};

}  // namespace

void supervise_streams(SupervisorContext ctx) {
    if (ctx.stop->requested()) return;
    Supervisor supervisor(ctx);
    while (supervisor.wait())
        supervisor.round();
}

}  // namespace kelvarin::capture
