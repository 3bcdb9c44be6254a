// Device following: the server's default devices and the places of our streams, looked at
// after events (or on a timer without them), and make-before-break switching to a new device.
#include "device_follow.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"
#include "moved_streams.hpp"
#include "supervisor.hpp"

namespace kelvarin::capture {

namespace {

constexpr const char* kTarget = log::target::kCapture;

}  // namespace

DeviceFollower::DeviceFollower(SupervisorContext& ctx, StreamState& mic, StreamState& system)
    : ctx_(ctx),
      mic_(mic),
      system_(system),
      defaults_pace_(ctx.timing.event_settle, ctx.timing.defaults_floor),
      moved_pace_(ctx.timing.event_settle, ctx.timing.streams_floor) {
    const auto now = ctx_.clock->now();
    if (ctx_.events) {
        // Events between the plan and this start are news; without the plan's stamps the
        // first look is taken now.
        seen_defaults_ = ctx_.defaults_seen.value_or(ctx_.events->version(kDefaultsKinds));
        seen_streams_ = ctx_.streams_seen.value_or(ctx_.events->version(kStreamsKinds));
    }
    const bool live = events_live();
    next_defaults_ = now + (live ? ctx_.timing.safety_check : ctx_.timing.device_check_every);
    next_moved_ = live ? now + ctx_.timing.safety_check : Clock::time_point::max();
}

Clock::time_point DeviceFollower::next_wake() const {
    auto at = std::min(next_defaults_, next_moved_);
    for (const auto* pace : {&defaults_pace_, &moved_pace_}) {
        if (auto due = pace->due_at()) at = std::min(at, *due);
    }
    for (const auto* st : {&mic_, &system_}) {
        if (st->next) at = std::min(at, st->next_deadline);
    }
    return at;
}

// A switch ends when the new child has taken over (its first block), has delivered nothing
// by its deadline, or has died; the old child is stopped then.
void DeviceFollower::finish_switches(Clock::time_point now) {
    for (auto kind : {StreamKind::Mic, StreamKind::System}) {
        auto& st = state(kind);
        if (!st.next) continue;
        const bool took_over = gate_of(kind).feeding(st.next_id);
        if (!took_over && now < st.next_deadline) {
            auto ended = st.next->process.try_wait();
            if (ended && !*ended && !st.next->stats->reader_ended()) continue;
        }
        complete_switch(kind);
    }
}

void DeviceFollower::complete_switch(StreamKind kind) {
    auto& st = state(kind);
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

// Without live events: the defaults every `device_check_every`, and the streams' places
// with them when the defaults stand. With them: each after an event of its kind (a burst
// gathered for `event_settle`, two runs at least their floor apart) and every
// `safety_check`.
void DeviceFollower::check_devices(Clock::time_point now) {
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
        next_defaults_ =
            ctx_.clock->now() + (live ? ctx_.timing.safety_check : ctx_.timing.device_check_every);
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
bool DeviceFollower::check_defaults() {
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
void DeviceFollower::switch_stream(StreamKind kind) {
    std::optional<CaptureDevice> device;
    {
        std::lock_guard lock(ctx_.plan->mutex);
        if (!ctx_.plan->plan) return;
        device =
            kind == StreamKind::Mic ? std::optional(ctx_.plan->plan->mic) : ctx_.plan->plan->system;
    }
    bool running;
    {
        std::lock_guard lock(ctx_.streams->mutex);
        running = slot_of(ctx_.streams->streams, kind).has_value();
    }
    auto& st = state(kind);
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
void DeviceFollower::check_moved() {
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

bool DeviceFollower::sources_current() const {
    return events_live() && ctx_.known_sources_seen && !ctx_.known_sources.empty() &&
           ctx_.events->version(mask_of(ServerFacility::SourceSet)) == *ctx_.known_sources_seen;
}

// A source plugged in since the plan is then known to a switch to it.
bool DeviceFollower::list_sources() {
    std::optional<ServerEvents::Version> seen;
    if (ctx_.events) seen = ctx_.events->version(mask_of(ServerFacility::SourceSet));
    auto listed = pactl_list_sources(*ctx_.pactl);
    if (!listed) return false;
    ctx_.known_sources = std::move(*listed);
    ctx_.known_sources_seen = seen;
    return true;
}

}  // namespace kelvarin::capture
