#include "kelvarin/capture/streams.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {

namespace {

using Clock = std::chrono::steady_clock;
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

std::optional<CaptureChild>& slot_of(CaptureStreams& s, StreamKind kind) {
    return kind == StreamKind::Mic ? s.mic : s.system;
}

}  // namespace

// ---- Slots

void ProblemSlot::set_general(std::string text) {
    std::lock_guard lock(mutex_);
    general_ = std::move(text);
    // It speaks for the whole capture and replaces what the streams reported.
    mic_.reset();
    system_.reset();
}

void ProblemSlot::clear_general() {
    std::lock_guard lock(mutex_);
    general_.reset();
}

void ProblemSlot::set(StreamKind kind, std::string text) {
    std::lock_guard lock(mutex_);
    (kind == StreamKind::Mic ? mic_ : system_) = std::move(text);
}

void ProblemSlot::clear(StreamKind kind) {
    std::lock_guard lock(mutex_);
    (kind == StreamKind::Mic ? mic_ : system_).reset();
}

void ProblemSlot::clear_all() {
    std::lock_guard lock(mutex_);
    general_.reset();
    mic_.reset();
    system_.reset();
}

std::optional<std::string> ProblemSlot::text() const {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out;
    for (const auto* t : {&general_, &mic_, &system_}) {
        if (!*t) continue;
        out = out ? *out + " " + **t : **t;
    }
    return out;
}

std::vector<std::uint32_t> capture_pids_of(const CaptureStreams& streams) {
    std::vector<std::uint32_t> ids;
    for (const auto* c : {&streams.mic, &streams.system}) {
        if (*c && (*c)->process.valid())
            ids.push_back(static_cast<std::uint32_t>((*c)->process.pid()));
    }
    return ids;
}

void set_capture_pids(CapturePids& pids, std::vector<std::uint32_t> ids) {
    pids.set(std::move(ids));
}

std::uint64_t FeedGate::admit_now() {
    std::lock_guard lock(mutex_);
    active_ = ++next_id_;
    waiting_ = 0;
    return active_;
}

std::uint64_t FeedGate::admit_restart(audio::CaptureSources& sources, StreamKind kind) {
    std::lock_guard lock(mutex_);
    active_ = ++next_id_;
    waiting_ = 0;
    reset_drift(sources, kind);
    return active_;
}

std::uint64_t FeedGate::admit_next() {
    std::lock_guard lock(mutex_);
    waiting_ = ++next_id_;
    return waiting_;
}

void FeedGate::reset_drift(audio::CaptureSources& sources, StreamKind kind) {
    auto reset = kind == StreamKind::Mic ? sources.reset_mic_drift() : sources.reset_system_drift();
    if (!reset) log::warn(kTarget, "převzorkování nelze přestavět: {}", reset.error());
}

bool FeedGate::take_over(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind) {
    std::lock_guard lock(mutex_);
    if (active_ == id) return false;
    active_ = id;
    if (waiting_ == id) waiting_ = 0;
    reset_drift(sources, kind);
    return true;
}

bool FeedGate::feeding(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return active_ == id;
}

void FeedGate::deliver(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind,
                       std::span<const float> samples, unsigned channels) {
    // Held while pushing, so that no block of the old child follows the new one's first; the
    // source's own lock is taken inside (gate before source, never the other way round).
    std::lock_guard lock(mutex_);
    if (active_ != id) {
        if (waiting_ != id) return;
        active_ = id;
        waiting_ = 0;
        reset_drift(sources, kind);
        switched_.notify();
    }
    if (kind == StreamKind::Mic) {
        sources.push_mic(samples, channels);
    } else {
        sources.push_system(samples, channels);
    }
}

SampleSink gated_sink(std::shared_ptr<FeedGate> gate,
                      std::shared_ptr<audio::CaptureSources> sources, StreamKind kind,
                      std::uint64_t id) {
    return [gate = std::move(gate), sources = std::move(sources), kind, id](
               std::span<const float> s, unsigned channels) {
        gate->deliver(id, *sources, kind, s, channels);
    };
}

// ---- Supervisor

namespace {

class SteadyClock final : public SupervisorClock {
  public:
    Clock::time_point now() override { return Clock::now(); }
    bool wait(std::span<pollfd> fds, Clock::time_point until) override {
        while (true) {
            int timeout = -1;
            if (until != Clock::time_point::max()) {
                auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 1 << 30));
            }
            int r = ::poll(fds.data(), fds.size(), timeout);
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }
};

}  // namespace

std::shared_ptr<SupervisorClock> steady_supervisor_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

bool reopen_stream(SupervisorContext& ctx, StreamKind kind) {
    std::optional<CaptureDevice> device;
    {
        std::lock_guard lock(ctx.plan->mutex);
        if (!ctx.plan->plan) return false;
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
            stop_capture_child(std::move(*slot));
            slot.reset();
        }
        // The list holds running children only, also when no replacement comes.
        set_capture_pids(*ctx.pids, capture_pids_of(ctx.streams->streams));
    }

    auto& gate = kind == StreamKind::Mic ? ctx.mic_gate : ctx.system_gate;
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
        log::error(kTarget, "{}", text);
        ctx.problem->set(kind, std::move(text));
        return false;
    }

    std::lock_guard lock(ctx.streams->mutex);
    auto& slot = slot_of(ctx.streams->streams, kind);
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

MovedStreams find_moved_streams(const DevicePlan& plan, std::optional<std::uint32_t> mic_pid,
                                std::optional<std::uint32_t> system_pid,
                                const std::vector<PactlSourceOutput>& outputs,
                                const std::vector<PactlSource>& sources) {
    auto held_on = [&](std::optional<std::uint32_t> pid) -> std::optional<std::string> {
        if (!pid) return std::nullopt;
        for (const auto& o : outputs) {
            if (o.process_id != pid || !o.source) continue;
            for (const auto& src : sources) {
                if (src.index == *o.source) return src.name;
            }
        }
        return std::nullopt;
    };
    auto moved = [&](std::optional<std::uint32_t> pid, const std::optional<CaptureDevice>& dev) {
        if (!dev) return false;
        const std::string planned = dev->source_name();
        if (planned.starts_with('@')) return false;  // an alias: the server decides
        // A planned device that is gone cannot be gone back to; the server's choice stands
        // until the default device changes.
        if (std::none_of(sources.begin(), sources.end(),
                         [&](const PactlSource& src) { return src.name == planned; }))
            return false;
        auto actual = held_on(pid);
        return actual && *actual != planned;
    };
    return MovedStreams{moved(mic_pid, plan.mic), moved(system_pid, plan.system)};
}

namespace {

const char* kind_name(StreamKind kind) {
    return kind == StreamKind::Mic ? "mikrofonu" : "zvuku systému";
}

constexpr Facilities kDefaultsKinds = mask_of(ServerFacility::Server);
constexpr Facilities kStreamsKinds = ServerFacility::SourceOutput | ServerFacility::SourceSet;

// What the supervisor knows of one stream beyond its slot.
struct StreamState {
    // Given up in a crash loop; tried again at `retry_at` like an empty stream.
    bool given_up = false;
    std::optional<Clock::time_point> retry_at;
    // The child of a device switch that reads while the old one still feeds.
    std::optional<CaptureChild> next;
    std::uint64_t next_id = 0;
    Clock::time_point next_deadline{};
    // Dead and stopped, waiting for the next restart step; why it died.
    bool awaiting_restart = false;
    std::optional<std::string> why;
};

class Supervisor {
  public:
    explicit Supervisor(SupervisorContext& ctx)
        : ctx_(ctx),
          defaults_pace_(ctx.timing.event_settle, ctx.timing.defaults_floor),
          moved_pace_(ctx.timing.event_settle, ctx.timing.streams_floor) {
        const auto now = ctx_.clock->now();
        if (ctx_.started) {
            mic_deadline_ = *ctx_.started + ctx_.timing.mic_start_deadline;
            std::lock_guard lock(ctx_.streams->mutex);
            if (ctx_.streams->streams.mic) opened_mic_ = ctx_.streams->streams.mic->stats;
        }
        if (ctx_.events) {
            listener_ = ctx_.events->listen(kDefaultsKinds | kStreamsKinds);
            // Events between the plan and this start are news; without the plan's stamps
            // the first look is taken now.
            seen_defaults_ = ctx_.defaults_seen.value_or(ctx_.events->version(kDefaultsKinds));
            seen_streams_ = ctx_.streams_seen.value_or(ctx_.events->version(kStreamsKinds));
            // An event that came before the registration is found by a first round.
            listener_->notify();
        }
        const bool live = events_live();
        next_defaults_ = now + (live ? ctx_.timing.safety_check : ctx_.timing.device_check_every);
        next_moved_ = live ? now + ctx_.timing.safety_check : Clock::time_point::max();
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
                add((*c)->stats->wake.fd());
                blind = blind || (*c)->process.pidfd() < 0;
            }
        }
        for (auto* st : {&mic_, &system_}) {
            if (!st->next) continue;
            add(st->next->process.pidfd());
            add(st->next->stats->wake.fd());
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
                if (*c) (*c)->stats->wake.drain();
            }
            for (auto* st : {&mic_, &system_}) {
                if (st->next) st->next->stats->wake.drain();
            }
        }
        return true;
    }

    // Everything due after a wake-up.
    void round() {
        const auto now = ctx_.clock->now();
        finish_switches(now);
        check_deaths();
        restart_due(now);
        retry_empty(now);
        confirm_recovery();
        check_microphone_start(now);
        check_devices(now);
    }

  private:
    StreamState& state_of(StreamKind kind) { return kind == StreamKind::Mic ? mic_ : system_; }
    FeedGate& gate_of(StreamKind kind) {
        return kind == StreamKind::Mic ? *ctx_.mic_gate : *ctx_.system_gate;
    }
    bool events_live() const { return ctx_.events && ctx_.events->live(); }

    Clock::time_point next_wake() const {
        auto at = std::min(next_defaults_, next_moved_);
        for (const auto* pace : {&defaults_pace_, &moved_pace_}) {
            if (auto due = pace->due_at()) at = std::min(at, *due);
        }
        if (mic_deadline_) at = std::min(at, *mic_deadline_);
        if (auto step = next_step()) at = std::min(at, *step);
        for (const auto* st : {&mic_, &system_}) {
            if (st->retry_at) at = std::min(at, *st->retry_at);
            if (st->next) at = std::min(at, st->next_deadline);
        }
        return at;
    }

    // A switch ends when the new child has taken over (its first block), has delivered nothing
    // by its deadline, or has died; the old child is stopped then.
    void finish_switches(Clock::time_point now) {
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            auto& st = state_of(kind);
            if (!st.next) continue;
            const bool took_over = gate_of(kind).feeding(st.next_id);
            if (!took_over && now < st.next_deadline) {
                auto ended = st.next->process.try_wait();
                if (ended && !*ended && !st.next->stats->reader_ended.load()) continue;
            }
            complete_switch(kind);
        }
    }

    void complete_switch(StreamKind kind) {
        auto& st = state_of(kind);
        log::debug(kTarget, "přepnutí {}: nový proces {}", kind_name(kind),
                   gate_of(kind).feeding(st.next_id) ? "už dodává zvuk" : "zatím nedodal nic");
        gate_of(kind).take_over(st.next_id, *ctx_.sources, kind);
        {
            std::lock_guard lock(ctx_.streams->mutex);
            auto& slot = slot_of(ctx_.streams->streams, kind);
            if (slot) {
                stop_capture_child(std::move(*slot));
                slot.reset();
            }
            slot.emplace(std::move(*st.next));
            set_capture_pids(*ctx_.pids, capture_pids_of(ctx_.streams->streams));
            ctx_.problem->clear(kind);
        }
        st.next.reset();
        st.next_id = 0;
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
                complete_switch(kind);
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
        for (auto [dead, kind, why] : {std::tuple{mic_dead, StreamKind::Mic, &mic_why},
                                       std::tuple{system_dead, StreamKind::System, &system_why}}) {
            if (!dead) continue;
            auto& st = state_of(kind);
            st.awaiting_restart = true;
            st.why = std::move(*why);
        }
    }

    // When the streams that wait for a restart may have it: a stream not restarted in the
    // current step joins it at once; the others wait for the next step.
    std::optional<Clock::time_point> next_step() const {
        if (!mic_.awaiting_restart && !system_.awaiting_restart) return std::nullopt;
        if (restarts_.empty()) return Clock::time_point::min();
        const auto& last = restarts_.back();
        if ((mic_.awaiting_restart && !last.mic) || (system_.awaiting_restart && !last.system))
            return Clock::time_point::min();
        return last.at + ctx_.timing.restart_step;
    }

    void restart_due(Clock::time_point now) {
        auto due = next_step();
        if (!due || now < *due) return;
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            // Filled meanwhile (a device change reopened it): nothing to restart.
            std::lock_guard lock(ctx_.streams->mutex);
            if (slot_of(ctx_.streams->streams, kind)) state_of(kind).awaiting_restart = false;
        }
        bool mic = mic_.awaiting_restart, system = system_.awaiting_restart;
        if (!mic && !system) return;
        const bool in_step =
            !restarts_.empty() && now - restarts_.back().at < ctx_.timing.restart_step;
        if (in_step) {
            // Streams that this step has not restarted yet join it; the others wait.
            auto& last = restarts_.back();
            mic = mic && !last.mic;
            system = system && !last.system;
            last.mic = last.mic || mic;
            last.system = last.system || system;
        } else {
            while (!restarts_.empty() && now - restarts_.front().at >= ctx_.timing.restart_window)
                restarts_.erase(restarts_.begin());
            if (restarts_.size() >= ctx_.timing.max_restarts) {
                give_up(now, mic, system);
                return;
            }
            restarts_.push_back(Restart{now, mic, system});
        }
        for (auto [dead, kind] :
             {std::pair{mic, StreamKind::Mic}, std::pair{system, StreamKind::System}}) {
            if (dead) restart(kind, now);
        }
    }

    void restart(StreamKind kind, Clock::time_point now) {
        auto& st = state_of(kind);
        st.awaiting_restart = false;
        log_restart(kind, st.why);
        st.why.reset();
        if (!reopen_stream(ctx_, kind)) st.retry_at = now + ctx_.timing.retry_every;
    }

    void give_up(Clock::time_point now, bool mic_dead, bool system_dead) {
        // The dead children are gone already; the streams are tried again later, when a sound
        // server that went away may be back.
        bool newly = false;
        for (auto [dead, kind] :
             {std::pair{mic_dead, StreamKind::Mic}, std::pair{system_dead, StreamKind::System}}) {
            if (!dead) continue;
            auto& st = state_of(kind);
            newly = newly || !st.given_up;
            st.given_up = true;
            st.awaiting_restart = false;
            st.why.reset();
            st.retry_at = now + ctx_.timing.retry_every;
        }
        if (newly) log::error(kTarget, "{}", kGiveUpText);
        ctx_.problem->set_general(kGiveUpText);
        gave_up_ = true;
    }

    // The give-up text goes once every planned stream delivers again, however it came back (a
    // retry, a device change, a stream the server moved): a tool started while the server is
    // still away ends without a sample.
    void confirm_recovery() {
        if (!gave_up_) return;
        std::lock_guard lock(ctx_.streams->mutex);
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            if (!planned(kind)) continue;
            const auto& slot = slot_of(ctx_.streams->streams, kind);
            if (!slot || slot->stats->samples.load(std::memory_order_acquire) == 0) return;
        }
        gave_up_ = false;
        for (auto* st : {&mic_, &system_}) {
            st->given_up = false;
            st->retry_at.reset();
        }
        log::info(kTarget, "nahrávací procesy zase dodávají zvuk");
        ctx_.problem->clear_general();
    }

    // The microphone's children start beside the system stream's without waiting for its first
    // block; one that has delivered nothing by its deadline is reported until it delivers.
    void check_microphone_start(Clock::time_point now) {
        std::lock_guard lock(ctx_.streams->mutex);
        const auto& mic = ctx_.streams->streams.mic;
        const bool delivered = mic && mic->stats->samples.load(std::memory_order_acquire) > 0;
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
            if (st.awaiting_restart) continue;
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

    // Without live events: the defaults every `device_check_every`, and the streams' places
    // with them when the defaults stand. With them: each after an event of its kind (a burst
    // gathered for `event_settle`, two runs at least their floor apart) and every
    // `safety_check`.
    void check_devices(Clock::time_point now) {
        if (!ctx_.pactl) return;
        const bool live = events_live();
        if (ctx_.events) {
            // Read before the queries, so that an event during them is seen next time.
            auto d = ctx_.events->version(kDefaultsKinds);
            if (d != seen_defaults_) {
                seen_defaults_ = d;
                defaults_pace_.changed(now);
            }
            auto m = ctx_.events->version(kStreamsKinds);
            if (m != seen_streams_) {
                seen_streams_ = m;
                if (live) moved_pace_.changed(now);
            }
        }
        if (now >= next_defaults_ || defaults_pace_.due(now)) {
            defaults_pace_.ran(now);
            const bool changed = check_defaults();
            next_defaults_ = ctx_.clock->now() +
                             (live ? ctx_.timing.safety_check : ctx_.timing.device_check_every);
            if (!live) {
                next_moved_ = Clock::time_point::max();
                moved_pace_.drop();
                if (!changed) check_moved();
                return;
            }
        }
        if (live && (now >= next_moved_ || moved_pace_.due(now))) {
            moved_pace_.ran(now);
            next_moved_ = ctx_.clock->now() + ctx_.timing.safety_check;
            check_moved();
        } else if (!live) {
            next_moved_ = Clock::time_point::max();
            moved_pace_.drop();
        }
    }

    // Returns whether a default device changed (and the streams were moved to it).
    bool check_defaults() {
        auto info = pactl_info(*ctx_.pactl);
        if (!info) return false;
        std::optional<DevicePlan> old;
        {
            std::lock_guard lock(ctx_.plan->mutex);
            if (!ctx_.plan->plan) return false;
            old = ctx_.plan->plan;
        }
        const bool source_changed = old->default_source && info->default_source_name &&
                                    *old->default_source != *info->default_source_name;
        const bool sink_changed = old->default_sink && info->default_sink_name &&
                                  *old->default_sink != *info->default_sink_name;
        if (!source_changed && !sink_changed) return false;
        // A server moves streams of the old default source to the new one; the system stream
        // records the output's monitor only, so it is reopened there.
        const bool system_on_old_default =
            source_changed && old->system && old->system->source_name() == *old->default_source;

        // The lists are asked for only when the new default is a device they do not know.
        auto knows = [](const auto& list, const std::optional<std::string>& name) {
            return !name || std::any_of(list.begin(), list.end(),
                                        [&](const auto& d) { return d.name == *name; });
        };
        if (!knows(ctx_.known_sinks, info->default_sink_name)) {
            if (auto l = pactl_list_sinks(*ctx_.pactl)) ctx_.known_sinks = std::move(*l);
        }
        if (!knows(ctx_.known_sources, info->default_source_name)) list_sources();
        DevicePlan plan = resolve_devices(*info, ctx_.known_sinks, ctx_.known_sources);
        log::info(kTarget,
                  "výchozí zvukové zařízení se změnilo (mikrofon {}, výstup {}) — přepínám na "
                  "„{}“ / „{}“",
                  source_changed, sink_changed, plan.mic_description,
                  plan.system_description.value_or("—"));
        {
            std::lock_guard lock(ctx_.plan->mutex);
            ctx_.plan->plan = std::move(plan);
        }
        if (source_changed) switch_stream(StreamKind::Mic);
        if (sink_changed) {
            switch_stream(StreamKind::System);
        } else if (system_on_old_default) {
            // Its old child may already be recording the new microphone: no overlap.
            reopen_stream(ctx_, StreamKind::System);
        }
        return true;
    }

    // Make-before-break: the new device's child starts while the old one still feeds.
    void switch_stream(StreamKind kind) {
        std::optional<CaptureDevice> device;
        {
            std::lock_guard lock(ctx_.plan->mutex);
            if (!ctx_.plan->plan) return;
            device = kind == StreamKind::Mic ? std::optional(ctx_.plan->plan->mic)
                                             : ctx_.plan->plan->system;
        }
        bool running;
        {
            std::lock_guard lock(ctx_.streams->mutex);
            running = slot_of(ctx_.streams->streams, kind).has_value();
        }
        auto& st = state_of(kind);
        if (!device || !running || (kind == StreamKind::System && !ctx_.sources->has_system())) {
            // Nothing feeds that could bridge the switch.
            st.next.reset();
            reopen_stream(ctx_, kind);
            return;
        }
        st.next.reset();  // a switch still waiting is overtaken by this one
        auto& gate = kind == StreamKind::Mic ? ctx_.mic_gate : ctx_.system_gate;
        const auto id = gate->admit_next();
        auto launched =
            launch_capture_child(ctx_.tool, *device, gated_sink(gate, ctx_.sources, kind, id));
        if (!launched) {
            // As a reopen that fails: the old child goes, the stream stays empty with its text.
            reopen_stream(ctx_, kind);
            return;
        }
        st.next.emplace(std::move(*launched));
        st.next_id = id;
        st.next_deadline = ctx_.clock->now() + ctx_.timing.switch_deadline;
    }

    // The server may move a stream on its own (to a new default source, or after its own
    // restart); a stream held anywhere but on its planned device is reopened there.
    void check_moved() {
        std::optional<std::uint32_t> mic_pid, system_pid;
        {
            std::lock_guard lock(ctx_.streams->mutex);
            const auto& s = ctx_.streams->streams;
            if (s.mic && s.mic->process.valid() && !mic_.next)
                mic_pid = static_cast<std::uint32_t>(s.mic->process.pid());
            if (s.system && s.system->process.valid() && !system_.next)
                system_pid = static_cast<std::uint32_t>(s.system->process.pid());
        }
        if (!mic_pid && !system_pid) return;
        auto outputs = pactl_list_source_outputs(*ctx_.pactl);
        if (!outputs) return;
        auto is_ours = [&](const PactlSourceOutput& o) {
            return o.process_id && (o.process_id == mic_pid || o.process_id == system_pid);
        };
        if (std::none_of(outputs->begin(), outputs->end(), is_ours)) return;
        // Where the streams are held is asked every time; which source an index names only
        // after something happened to a source.
        if (!sources_current() && !list_sources()) return;
        const auto& sources = ctx_.known_sources;
        std::optional<DevicePlan> plan;
        {
            std::lock_guard lock(ctx_.plan->mutex);
            plan = ctx_.plan->plan;
        }
        if (!plan) return;
        const auto moved = find_moved_streams(*plan, mic_pid, system_pid, *outputs, sources);
        for (auto [is_moved, kind] :
             {std::pair{moved.mic, StreamKind::Mic}, std::pair{moved.system, StreamKind::System}}) {
            if (!is_moved) continue;
            const auto& dev = kind == StreamKind::Mic ? std::optional(plan->mic) : plan->system;
            log::warn(kTarget,
                      "zvukový server přesunul nahrávání {} jinam než na „{}“ — otevírám ho znovu",
                      kind_name(kind), dev->source_name());
            reopen_stream(ctx_, kind);
        }
    }

    bool sources_current() const {
        return events_live() && ctx_.known_sources_seen && !ctx_.known_sources.empty() &&
               ctx_.events->version(mask_of(ServerFacility::SourceSet)) == *ctx_.known_sources_seen;
    }

    // A source plugged in since the plan is then known to a switch to it.
    bool list_sources() {
        std::optional<ServerEvents::Version> seen;
        if (ctx_.events) seen = ctx_.events->version(mask_of(ServerFacility::SourceSet));
        auto listed = pactl_list_sources(*ctx_.pactl);
        if (!listed) return false;
        ctx_.known_sources = std::move(*listed);
        ctx_.known_sources_seen = seen;
        return true;
    }

    SupervisorContext& ctx_;
    std::shared_ptr<const Wakeup> listener_;
    struct Restart {
        Clock::time_point at;
        bool mic = false, system = false;
    };
    std::vector<Restart> restarts_;
    StreamState mic_, system_;
    // The give-up text stands until every stream delivers again.
    bool gave_up_ = false;
    // The microphone's start deadline, and whether its silence is reported.
    std::optional<Clock::time_point> mic_deadline_;
    std::shared_ptr<CaptureChildStats> opened_mic_;
    bool mic_silent_ = false;
    ServerEvents::Version seen_defaults_, seen_streams_;
    Clock::time_point next_defaults_, next_moved_;
    QueryPacer defaults_pace_, moved_pace_;
};

}  // namespace

void supervise_streams(SupervisorContext ctx) {
    if (ctx.stop->requested()) return;
    Supervisor supervisor(ctx);
    while (supervisor.wait())
        supervisor.round();
}

// ---- LinuxCapture

LinuxCapture::LinuxCapture(CaptureTool tool, SharedCapturePids pids,
                           std::optional<std::filesystem::path> pactl, SharedServerEvents events)
    : tool_(std::move(tool)),
      pids_(std::move(pids)),
      pactl_(std::move(pactl)),
      events_(std::move(events)),
      problem_(std::make_shared<ProblemSlot>()),
      plan_(std::make_shared<PlanSlot>()) {}

PlatformResult<std::unique_ptr<LinuxCapture>> LinuxCapture::create(const SoundTools& tools,
                                                                   SharedCapturePids pids,
                                                                   SharedServerEvents events) {
    CaptureTool tool;
    if (tools.parec) {
        tool.path = *tools.parec;
    } else if (tools.pw_record) {
        tool.path = *tools.pw_record;
        tool.use_pw_record = true;
        // PipeWire 0.3.x refuses --raw; ask the tool once.
        tool.pw_raw = pw_record_accepts_raw(tool.path);
    } else {
        return std::unexpected(PlatformError::state(missing_tools_message(tools)));
    }
    if (!pids) pids = std::make_shared<CapturePids>();
    return std::unique_ptr<LinuxCapture>(new LinuxCapture(
        std::move(tool), std::move(pids), tools.pactl, tools.pactl ? std::move(events) : nullptr));
}

LinuxCapture::~LinuxCapture() {
    stop();
}

std::optional<DevicePlan> LinuxCapture::plan() const {
    std::lock_guard lock(plan_->mutex);
    return plan_->plan;
}

std::optional<std::string> LinuxCapture::warning() const {
    return problem_->text();
}

DevicePlan LinuxCapture::make_plan(std::vector<PactlSink>& sinks,
                                   std::vector<PactlSource>& sources) const {
    if (!pactl_) {
        log::warn(kTarget, "`pactl` není k dispozici — nahrávám přes {} a {}", kDefaultSourceAlias,
                  kDefaultMonitorAlias);
        return resolve_devices(std::nullopt, {}, {});
    }
    // The lists are asked for beside the server's answer: the click waits for the slowest of
    // the three, not for their sum. They are dropped when the server gives no answer.
    std::vector<PactlSink> listed_sinks;
    std::vector<PactlSource> listed_sources;
    auto sink_lister = DeadlineThread::spawn("capture-sinks", kTarget, [&] {
        listed_sinks = pactl_list_sinks(*pactl_).value_or(std::vector<PactlSink>{});
    });
    auto source_lister = DeadlineThread::spawn("capture-sources", kTarget, [&] {
        listed_sources = pactl_list_sources(*pactl_).value_or(std::vector<PactlSource>{});
    });
    auto info = pactl_info(*pactl_);
    sink_lister.join();
    source_lister.join();
    if (!info) {
        log::warn(kTarget, "{} — nahrávám přes serverové aliasy", info.error());
        return resolve_devices(std::nullopt, {}, {});
    }
    sinks = std::move(listed_sinks);
    sources = std::move(listed_sources);
    return resolve_devices(*info, sinks, sources);
}

PlatformResult<audio::OpenedStreams> LinuxCapture::open() {
    stop();
    problem_->clear_all();
    std::optional<ServerEvents::Version> defaults_seen, streams_seen, sources_seen;
    if (events_) {
        defaults_seen = events_->version(mask_of(ServerFacility::Server));
        streams_seen = events_->version(ServerFacility::SourceOutput | ServerFacility::SourceSet);
        sources_seen = events_->version(mask_of(ServerFacility::SourceSet));
    }
    std::vector<PactlSink> known_sinks;
    std::vector<PactlSource> known_sources;
    DevicePlan plan = make_plan(known_sinks, known_sources);
    auto mic_gate = std::make_shared<FeedGate>();
    auto system_gate = std::make_shared<FeedGate>();

    auto mic_state = audio::SourceState::create();
    if (!mic_state) return std::unexpected(PlatformError::state(mic_state.error()));
    std::optional<audio::SourceState> system_state;
    if (plan.system) {
        auto s = audio::SourceState::create();
        if (!s) return std::unexpected(PlatformError::state(s.error()));
        system_state.emplace(std::move(*s));
    }
    auto sources = audio::CaptureSources::make(std::move(*mic_state), std::move(system_state));

    std::optional<std::string> warning = plan.warning;
    // Both children start at once and neither waits for the other's first block: a source
    // behind a sink at a high latency may take seconds for it. The segment's frame clock runs
    // from their start, and each source lands on it by the arrival of its blocks.
    sources->start_clock(Clock::now());
    const auto started = clock_->now();
    std::vector<ChildStart> starts;
    starts.push_back(ChildStart{
        &plan.mic, gated_sink(mic_gate, sources, StreamKind::Mic, mic_gate->admit_now())});
    if (plan.system) {
        starts.push_back(ChildStart{
            &*plan.system,
            gated_sink(system_gate, sources, StreamKind::System, system_gate->admit_now())});
    }
    auto children = spawn_capture_children(tool_, std::move(starts));
    auto& mic = children[0];
    if (!mic) {
        return std::unexpected(
            PlatformError::state(fmt::format("Mikrofon „{}“ nelze nahrávat: {}. Zkontroluj, že je "
                                             "připojený a že ho nezabral jiný program.",
                                             plan.mic.source_name(), mic.error().display())));
    }
    std::optional<CaptureChild> system;
    if (plan.system) {
        auto& s = children[1];
        if (s) {
            system.emplace(std::move(*s));
        } else {
            warning = fmt::format(
                "Zvuk systému se nenahrává ({}) — ostatní účastníky nebude v nahrávce slyšet.",
                s.error().display());
        }
    }
    if (warning) log::warn(kTarget, "{}", *warning);

    auto streams = std::make_shared<SharedStreams>();
    const bool system_running = system.has_value();
    {
        std::lock_guard lock(streams->mutex);
        streams->streams.mic.emplace(std::move(*mic));
        if (system) streams->streams.system.emplace(std::move(*system));
        set_capture_pids(*pids_, capture_pids_of(streams->streams));
    }
    {
        std::lock_guard lock(plan_->mutex);
        plan_->plan = plan;
    }

    auto stop_flag = std::make_shared<StopFlag>();
    SupervisorContext ctx{tool_,
                          pids_,
                          sources,
                          streams,
                          plan_,
                          problem_,
                          stop_flag,
                          pactl_,
                          timing_,
                          clock_,
                          started,
                          mic_gate,
                          system_gate,
                          events_,
                          defaults_seen,
                          streams_seen,
                          std::move(known_sinks),
                          std::move(known_sources),
                          sources_seen};
    auto thread = DeadlineThread::spawn(
        "capture-superv", kTarget,
        [ctx = std::move(ctx)]() mutable { supervise_streams(std::move(ctx)); });
    supervisor_.emplace(Supervisor{stop_flag, streams, std::move(thread)});

    audio::OpenedStreams opened;
    opened.mic = plan.mic_description;
    opened.mode = fmt::format("{} ({})", tool_.use_pw_record ? "pw-record" : "parec",
                              plan.server_aliases ? "serverové aliasy" : "výchozí zařízení");
    if (system_running) opened.system = plan.system_description.value_or("monitor");
    opened.warning = std::move(warning);
    opened.sources = std::move(sources);
    return opened;
}

void LinuxCapture::stop() {
    if (supervisor_) {
        Supervisor sup = std::move(*supervisor_);
        supervisor_.reset();
        sup.stop_flag->request();
        sup.thread.join();
        std::lock_guard lock(sup.streams->mutex);
        if (sup.streams->streams.mic) {
            stop_capture_child(std::move(*sup.streams->streams.mic));
            sup.streams->streams.mic.reset();
        }
        if (sup.streams->streams.system) {
            stop_capture_child(std::move(*sup.streams->streams.system));
            sup.streams->streams.system.reset();
        }
    }
    set_capture_pids(*pids_, {});
}

}  // namespace kelvarin::capture
