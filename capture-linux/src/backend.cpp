// The Linux capture back end: plans a capture run's devices, starts its children together and
// hands them to a supervisor thread.
#include "kelvarin/capture/streams.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "child_detail.hpp"
#include "kelvarin/core/log.hpp"
#include "supervisor.hpp"

namespace kelvarin::capture {

using namespace detail;

// The server's answers a plan was made from, and what the subscription had seen when they
// were asked for.
struct KnownDevices {
    PactlInfo info;
    std::vector<PactlSink> sinks;
    std::vector<PactlSource> sources;
    ServerEvents::Version seen;
};

// The server's answers that the next open may start from; shared with the background ask.
struct KnownSlot {
    std::mutex mutex;
    std::optional<KnownDevices> known;
    std::atomic<bool> stop{false};
};

// Members in the order they are acquired: they go in reverse, the preparer first and the
// supervisor's streams before the slots they write to.
struct LinuxCapture::Impl {
    struct Supervisor {
        std::shared_ptr<StopFlag> stop_flag;
        std::shared_ptr<SharedStreams> streams;
        DeadlineThread thread;
    };

    DevicePlan make_plan(std::vector<PactlSink>& sinks, std::vector<PactlSource>& sources);

    CaptureTool tool;
    SharedCapturePids pids;
    std::optional<std::filesystem::path> pactl;
    SharedServerEvents events;
    std::shared_ptr<ProblemSlot> problem = std::make_shared<ProblemSlot>();
    std::shared_ptr<PlanSlot> plan = std::make_shared<PlanSlot>();
    SupervisorTiming timing{};
    std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock();
    std::optional<Supervisor> supervisor{};
    std::shared_ptr<KnownSlot> known = std::make_shared<KnownSlot>();
    DeadlineThread preparer{};
};

// ---- LinuxCapture

LinuxCapture::LinuxCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
    auto impl =
        std::unique_ptr<Impl>(new Impl{.tool = std::move(tool),
                                       .pids = std::move(pids),
                                       .pactl = tools.pactl,
                                       .events = tools.pactl ? std::move(events) : nullptr});
    return std::unique_ptr<LinuxCapture>(new LinuxCapture(std::move(impl)));
}

LinuxCapture::~LinuxCapture() {
    if (!impl_) return;
    impl_->known->stop.store(true);
    // The ask holds nothing of this object; one that is still waiting for the server is let go.
    if (impl_->preparer.valid()) (void)impl_->preparer.join_for(std::chrono::milliseconds(100));
    stop();
}

void LinuxCapture::set_supervisor_timing(SupervisorTiming timing) {
    impl_->timing = timing;
}

void LinuxCapture::set_supervisor_clock(std::shared_ptr<SupervisorClock> clock) {
    impl_->clock = std::move(clock);
}

const CaptureTool& LinuxCapture::tool() const {
    return impl_->tool;
}

std::optional<DevicePlan> LinuxCapture::plan() const {
    std::lock_guard lock(impl_->plan->mutex);
    return impl_->plan->plan;
}

std::optional<std::string> LinuxCapture::warning() const {
    return impl_->problem->text();
}

namespace {

// Events of these kinds may change what a plan rests on: the defaults (a device that becomes
// or stops being one changes them), the sources there are, and a card's profile, which may give
// a device of the same name other channels. A sink's change events (its state, its volume)
// come with every stream that starts or ends on it and change nothing of that.
constexpr Facilities kPlanKinds =
    ServerFacility::Server | ServerFacility::SourceSet | ServerFacility::Card;
// How long the background ask waits for the subscription to go live.
constexpr auto kPrepareWait = std::chrono::seconds(10);
constexpr auto kPreparePoll = std::chrono::milliseconds(20);

// The server's answers a plan is made from.
struct Answers {
    std::expected<PactlInfo, std::string> info = std::unexpected(std::string());
    std::vector<PactlSink> sinks;
    std::vector<PactlSource> sources;
};

// The lists are asked for beside the server's answer: the click waits for the slowest of the
// three, not for their sum.
// The listers write into the caller's frame: they are joined on leaving it, an exception
// included. A list that could not be made stays empty, as for a query that failed.
template <class List>
std::jthread list_beside(const char* name, List& into, auto ask) {
    return std::jthread([name, &into, ask] {
        pthread_setname_np(pthread_self(), name);
        try {
            into = ask().value_or(List{});
        } catch (const std::exception& e) {
            log::error(kTarget, "vlákno {} spadlo: {}", name, e.what());
        }
    });
}

Answers ask_server(const std::filesystem::path& pactl) {
    Answers a;
    {
        auto sinks = list_beside("capture-sinks", a.sinks, [&] { return pactl_list_sinks(pactl); });
        auto sources =
            list_beside("capture-sources", a.sources, [&] { return pactl_list_sources(pactl); });
        a.info = pactl_info(pactl);
    }
    return a;
}

// Answers worth keeping while the subscription, live when `seen` was taken, reports nothing
// that could change them. Lists that came back empty may be a query that failed: they are
// asked for again.
std::optional<KnownDevices> keepable(const Answers& a, std::optional<ServerEvents::Version> seen) {
    if (!seen || !seen->live() || !a.info || a.sinks.empty() || a.sources.empty())
        return std::nullopt;
    return KnownDevices{*a.info, a.sinks, a.sources, *seen};
}

}  // namespace

void LinuxCapture::prepare() {
    Impl& d = *impl_;
    if (!d.events || !d.pactl || d.preparer.valid()) return;
    d.preparer = DeadlineThread::spawn(
        "capture-prepare", kTarget, [slot = d.known, events = d.events, pactl = *d.pactl] {
            const auto until = std::chrono::steady_clock::now() + kPrepareWait;
            while (!events->live() && !slot->stop.load() &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(kPreparePoll);
            if (slot->stop.load() || !events->live()) return;
            const auto seen = events->version(kPlanKinds);
            auto kept = keepable(ask_server(pactl), seen);
            std::lock_guard lock(slot->mutex);
            if (kept && !slot->known) slot->known = std::move(kept);
        });
}

bool LinuxCapture::devices_known() const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.known->mutex);
    return d.known->known && d.events && d.events->version(kPlanKinds) == d.known->known->seen;
}

DevicePlan LinuxCapture::Impl::make_plan(std::vector<PactlSink>& sinks,
                                         std::vector<PactlSource>& sources) {
    // While the subscription has seen nothing that could change them, the server's answers
    // from before still hold: the click starts the children at once.
    {
        std::lock_guard lock(known->mutex);
        auto& kept = known->known;
        if (kept && events && events->version(kPlanKinds) == kept->seen) {
            sinks = kept->sinks;
            sources = kept->sources;
            return resolve_devices(kept->info, sinks, sources);
        }
        kept.reset();
    }
    if (!pactl) {
        log::warn(kTarget, "`pactl` není k dispozici — nahrávám přes {} a {}", kDefaultSourceAlias,
                  kDefaultMonitorAlias);
        return resolve_devices(std::nullopt, {}, {});
    }
    // Taken before asking: an event while the answers are on their way makes them stale.
    const auto seen = events ? std::optional(events->version(kPlanKinds)) : std::nullopt;
    Answers a = ask_server(*pactl);
    if (!a.info) {
        // The lists are dropped when the server gives no answer.
        log::warn(kTarget, "{} — nahrávám přes serverové aliasy", a.info.error());
        return resolve_devices(std::nullopt, {}, {});
    }
    if (auto kept = keepable(a, seen)) {
        std::lock_guard lock(known->mutex);
        known->known = std::move(kept);
    }
    sinks = std::move(a.sinks);
    sources = std::move(a.sources);
    return resolve_devices(*a.info, sinks, sources);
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
    Impl& d = *impl_;
    d.problem->clear_all();
    SupervisorContext ctx{.tool = d.tool,
                          .pids = d.pids,
                          .plan = d.plan,
                          .problem = d.problem,
                          .stop = std::make_shared<StopFlag>(),
                          .pactl = d.pactl,
                          .timing = d.timing,
                          .clock = d.clock,
                          .events = d.events};
    if (d.events) {
        ctx.defaults_seen = d.events->version(mask_of(ServerFacility::Server));
        ctx.streams_seen =
            d.events->version(ServerFacility::SourceOutput | ServerFacility::SourceSet);
        ctx.known_sources_seen = d.events->version(mask_of(ServerFacility::SourceSet));
    }
    DevicePlan plan = d.make_plan(ctx.known_sinks, ctx.known_sources);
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
        std::lock_guard lock(d.plan->mutex);
        d.plan->plan = plan;
    }
    auto stop_flag = ctx.stop;
    auto streams = ctx.streams;
    d.supervisor.emplace(Impl::Supervisor{stop_flag, streams, start_supervisor(std::move(ctx))});

    audio::OpenedStreams opened;
    opened.mic = plan.mic_description;
    opened.mode = fmt::format("{} ({})", d.tool.use_pw_record ? "pw-record" : "parec",
                              plan.server_aliases ? "serverové aliasy" : "výchozí zařízení");
    if (system_running) opened.system = plan.system_description.value_or("monitor");
    opened.warning = std::move(*warning);
    opened.sources = std::move(*sources);
    return opened;
}

void LinuxCapture::stop() {
    Impl& d = *impl_;
    if (d.supervisor) {
        Impl::Supervisor sup = std::move(*d.supervisor);
        d.supervisor.reset();
        sup.stop_flag->request();
        sup.thread.join();
        std::lock_guard lock(sup.streams->mutex);
        // Both streams end at the same instant: stopped in turn, the second would go on
        // capturing while the first writes out its last block.
        for (auto* child : {&sup.streams->streams.mic, &sup.streams->streams.system})
            if (*child) (*child)->ask_to_end();
        if (sup.streams->streams.mic) {
            stop_capture_child(std::move(*sup.streams->streams.mic));
            sup.streams->streams.mic.reset();
        }
        if (sup.streams->streams.system) {
            stop_capture_child(std::move(*sup.streams->streams.system));
            sup.streams->streams.system.reset();
        }
    }
    set_capture_pids(*d.pids, {});
}

}  // namespace kelvarin::capture
