// The Linux capture back end: plans a capture run's devices, starts its children together and
// hands them to a supervisor thread.
#include "kelvarin/capture/streams.hpp"

#include <fmt/format.h>

#include "child_detail.hpp"
#include "kelvarin/core/log.hpp"
#include "supervisor.hpp"

namespace kelvarin::capture {

using namespace detail;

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

namespace {

// Events of these kinds may change what a plan rests on: the defaults (a device that becomes
// or stops being one changes them), the sources there are, and a card's profile, which may give
// a device of the same name other channels. A sink's change events (its state, its volume)
// come with every stream that starts or ends on it and change nothing of that.
constexpr Facilities kPlanKinds =
    ServerFacility::Server | ServerFacility::SourceSet | ServerFacility::Card;

}  // namespace

DevicePlan LinuxCapture::make_plan(std::vector<PactlSink>& sinks,
                                   std::vector<PactlSource>& sources) {
    // While the subscription has seen nothing that could change them, the server's answers
    // from the last open still hold: the click starts the children at once.
    if (known_ && events_ && events_->version(kPlanKinds) == known_->seen) {
        sinks = known_->sinks;
        sources = known_->sources;
        return resolve_devices(known_->info, sinks, sources);
    }
    known_.reset();
    if (!pactl_) {
        log::warn(kTarget, "`pactl` není k dispozici — nahrávám přes {} a {}", kDefaultSourceAlias,
                  kDefaultMonitorAlias);
        return resolve_devices(std::nullopt, {}, {});
    }
    // Taken before asking: an event while the answers are on their way makes them stale.
    const auto seen = events_ ? std::optional(events_->version(kPlanKinds)) : std::nullopt;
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
    // Lists that came back empty may be a query that failed: they are asked for again.
    if (seen && seen->live() && !sinks.empty() && !sources.empty())
        known_ = KnownDevices{*info, sinks, sources, *seen};
    return resolve_devices(*info, sinks, sources);
}

namespace {

// The microphone's source always, the system's when the plan has a system stream.
PlatformResult<std::shared_ptr<audio::CaptureSources>> make_sources(const DevicePlan& plan) {
    auto mic_state = audio::SourceState::create();
    if (!mic_state) return std::unexpected(PlatformError::state(mic_state.error()));
    std::optional<audio::SourceState> system_state;
    if (plan.system) {
        auto s = audio::SourceState::create();
        if (!s) return std::unexpected(PlatformError::state(s.error()));
        system_state.emplace(std::move(*s));
    }
    return audio::CaptureSources::make(std::move(*mic_state), std::move(system_state));
}

// Starts the run's children into `ctx.streams`; fails when the microphone's does not start.
// Gives the run's warning: the plan's, or the system stream's that did not start.
PlatformResult<std::optional<std::string>> start_children(const DevicePlan& plan,
                                                          SupervisorContext& ctx) {
    std::optional<std::string> warning = plan.warning;
    const auto& sources = ctx.sources;
    // Both children start at once and neither waits for the other's first block: a source
    // behind a sink at a high latency may take seconds for it. The segment's frame clock runs
    // from the first sample either delivers, and each source lands on it by the arrival of its
    // blocks: the tools' own start-up was heard by no one and is not written as silence.
    sources->start_clock_at_first_block();
    ctx.started = ctx.clock->now();
    std::vector<ChildStart> starts;
    starts.push_back(ChildStart{
        &plan.mic, gated_sink(ctx.mic_gate, sources, StreamKind::Mic, ctx.mic_gate->admit_now())});
    if (plan.system) {
        starts.push_back(
            ChildStart{&*plan.system, gated_sink(ctx.system_gate, sources, StreamKind::System,
                                                 ctx.system_gate->admit_now())});
    }
    auto children = spawn_capture_children(ctx.tool, std::move(starts));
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

    ctx.streams = std::make_shared<SharedStreams>();
    std::lock_guard lock(ctx.streams->mutex);
    ctx.streams->streams.mic.emplace(std::move(*mic));
    if (system) ctx.streams->streams.system.emplace(std::move(*system));
    set_capture_pids(*ctx.pids, capture_pids_of(ctx.streams->streams));
    return warning;
}

DeadlineThread start_supervisor(SupervisorContext ctx) {
    return DeadlineThread::spawn("capture-superv", kTarget, [ctx = std::move(ctx)]() mutable {
        supervise_streams(std::move(ctx));
    });
}

}  // namespace

PlatformResult<audio::OpenedStreams> LinuxCapture::open() {
    stop();
    problem_->clear_all();
    SupervisorContext ctx{.tool = tool_,
                          .pids = pids_,
                          .plan = plan_,
                          .problem = problem_,
                          .stop = std::make_shared<StopFlag>(),
                          .pactl = pactl_,
                          .timing = timing_,
                          .clock = clock_,
                          .events = events_};
    if (events_) {
        ctx.defaults_seen = events_->version(mask_of(ServerFacility::Server));
        ctx.streams_seen =
            events_->version(ServerFacility::SourceOutput | ServerFacility::SourceSet);
        ctx.known_sources_seen = events_->version(mask_of(ServerFacility::SourceSet));
    }
    DevicePlan plan = make_plan(ctx.known_sinks, ctx.known_sources);
    auto sources = make_sources(plan);
    if (!sources) return std::unexpected(sources.error());
    ctx.sources = *sources;
    auto warning = start_children(plan, ctx);
    if (!warning) return std::unexpected(warning.error());
    bool system_running;
    {
        std::lock_guard lock(ctx.streams->mutex);
        system_running = ctx.streams->streams.system.has_value();
    }
    {
        std::lock_guard lock(plan_->mutex);
        plan_->plan = plan;
    }
    auto stop_flag = ctx.stop;
    auto streams = ctx.streams;
    supervisor_.emplace(Supervisor{stop_flag, streams, start_supervisor(std::move(ctx))});

    audio::OpenedStreams opened;
    opened.mic = plan.mic_description;
    opened.mode = fmt::format("{} ({})", tool_.use_pw_record ? "pw-record" : "parec",
                              plan.server_aliases ? "serverové aliasy" : "výchozí zařízení");
    if (system_running) opened.system = plan.system_description.value_or("monitor");
    opened.warning = std::move(*warning);
    opened.sources = std::move(*sources);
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
