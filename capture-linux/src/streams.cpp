#include "kelvarin/capture/streams.hpp"

#include <thread>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kTarget = "recorder_capture_linux::streams";
constexpr milliseconds kTick{500};
constexpr milliseconds kGiveUpPause{2000};
constexpr std::chrono::seconds kDeviceCheckEvery{2};
constexpr milliseconds kStopPoll{20};
constexpr unsigned kMaxRestartIndex = 11;  // restarts counted 0..11 are allowed: 12 in all

constexpr const char* kGiveUpText =
    "Nahrávací proces opakovaně padá — zbytek schůzky může být neúplný. Zkus aplikaci restartovat.";

const char* kind_line(StreamKind kind) {
    return kind == StreamKind::Mic ? "nahrávací proces mikrofonu skončil ({}) — spouštím znovu"
                                   : "nahrávací proces zvuku systému skončil ({}) — spouštím znovu";
}

void log_restart(StreamKind kind, const std::optional<std::string>& why) {
    log::warn(kTarget, fmt::runtime(kind_line(kind)), why.value_or("bez důvodu"));
}

// Sleeps, waking early when the stop flag is set; returns false once it is.
bool sleep_unless_stopped(const std::atomic<bool>& stop, milliseconds total) {
    const auto until = Clock::now() + total;
    while (true) {
        if (stop.load(std::memory_order_acquire)) return false;
        auto now = Clock::now();
        if (now >= until) return !stop.load(std::memory_order_acquire);
        std::this_thread::sleep_for(
            std::min(kStopPoll, std::chrono::duration_cast<milliseconds>(until - now)));
    }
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

SampleSink sink_for(std::shared_ptr<audio::CaptureSources> sources, StreamKind kind) {
    if (kind == StreamKind::Mic) {
        return [sources = std::move(sources)](std::span<const float> s, unsigned channels) {
            sources->push_mic(s, channels);
        };
    }
    return [sources = std::move(sources)](std::span<const float> s, unsigned channels) {
        sources->push_system(s, channels);
    };
}

// ---- Supervisor

void reopen_stream(SupervisorContext& ctx, StreamKind kind) {
    std::optional<CaptureDevice> device;
    {
        std::lock_guard lock(ctx.plan->mutex);
        if (!ctx.plan->plan) return;
        device =
            kind == StreamKind::Mic ? std::optional(ctx.plan->plan->mic) : ctx.plan->plan->system;
    }
    if (!device) return;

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

    auto reset = kind == StreamKind::Mic ? ctx.sources->reset_mic_drift()
                                         : ctx.sources->reset_system_drift();
    if (!reset) log::warn(kTarget, "převzorkování nelze přestavět: {}", reset.error());

    auto launched = launch_capture_child(ctx.tool, *device, sink_for(ctx.sources, kind));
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
        return;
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
}

void supervise_streams(SupervisorContext ctx) {
    const auto& stop = *ctx.stop;
    if (stop.load(std::memory_order_acquire)) return;
    unsigned restarts = 0;
    bool give_up_logged = false;
    auto last_device_check = Clock::now();

    while (true) {
        if (!sleep_unless_stopped(stop, kTick)) return;

        bool mic_dead = false, system_dead = false;
        std::optional<std::string> mic_why, system_why;
        {
            std::lock_guard lock(ctx.streams->mutex);
            auto& s = ctx.streams->streams;
            if (s.mic && check_stream_alive(*s.mic)) {
                mic_dead = true;
                mic_why = describe_exit(*s.mic);
            }
            if (s.system && check_stream_alive(*s.system)) {
                system_dead = true;
                system_why = describe_exit(*s.system);
            }
        }

        bool give_up = false;
        if (mic_dead) {
            if (restarts > kMaxRestartIndex) {
                give_up = true;
            } else {
                log_restart(StreamKind::Mic, mic_why);
                reopen_stream(ctx, StreamKind::Mic);
                ++restarts;
                // A death of both in one tick counts once.
                if (system_dead) {
                    log_restart(StreamKind::System, system_why);
                    reopen_stream(ctx, StreamKind::System);
                }
            }
        } else if (system_dead) {
            if (restarts > kMaxRestartIndex) {
                give_up = true;
            } else {
                ++restarts;
                log_restart(StreamKind::System, system_why);
                reopen_stream(ctx, StreamKind::System);
            }
        }

        if (give_up) {
            // The dead child stays, so every tick finds it again; one log line per segment.
            if (!give_up_logged) {
                log::error(kTarget, "{}", kGiveUpText);
                give_up_logged = true;
            }
            ctx.problem->set_general(kGiveUpText);
            if (!sleep_unless_stopped(stop, kGiveUpPause)) return;
            continue;
        }

        auto now = Clock::now();
        if (now - last_device_check < kDeviceCheckEvery) continue;
        last_device_check = now;
        if (!ctx.pactl) continue;
        auto info = pactl_info(*ctx.pactl);
        if (!info) continue;
        bool source_changed = false, sink_changed = false;
        {
            std::lock_guard lock(ctx.plan->mutex);
            if (!ctx.plan->plan) continue;
            const auto& plan = *ctx.plan->plan;
            source_changed = plan.default_source && info->default_source_name &&
                             *plan.default_source != *info->default_source_name;
            sink_changed = plan.default_sink && info->default_sink_name &&
                           *plan.default_sink != *info->default_sink_name;
        }
        if (!source_changed && !sink_changed) continue;
        auto sinks = pactl_list_sinks(*ctx.pactl).value_or(std::vector<PactlSink>{});
        auto sources = pactl_list_sources(*ctx.pactl).value_or(std::vector<PactlSource>{});
        DevicePlan plan = resolve_devices(*info, sinks, sources);
        log::info(kTarget,
                  "výchozí zvukové zařízení se změnilo (mikrofon {}, výstup {}) — přepínám na „{}“ "
                  "/ „{}“",
                  source_changed, sink_changed, plan.mic_description,
                  plan.system_description.value_or("—"));
        {
            std::lock_guard lock(ctx.plan->mutex);
            ctx.plan->plan = std::move(plan);
        }
        if (source_changed) reopen_stream(ctx, StreamKind::Mic);
        if (sink_changed) reopen_stream(ctx, StreamKind::System);
    }
}

// ---- LinuxCapture

LinuxCapture::LinuxCapture(CaptureTool tool, SharedCapturePids pids,
                           std::optional<std::filesystem::path> pactl)
    : tool_(std::move(tool)),
      pids_(std::move(pids)),
      pactl_(std::move(pactl)),
      problem_(std::make_shared<ProblemSlot>()),
      plan_(std::make_shared<PlanSlot>()) {}

PlatformResult<std::unique_ptr<LinuxCapture>> LinuxCapture::create(const SoundTools& tools,
                                                                   SharedCapturePids pids) {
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
    return std::unique_ptr<LinuxCapture>(
        new LinuxCapture(std::move(tool), std::move(pids), tools.pactl));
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

DevicePlan LinuxCapture::make_plan() const {
    if (!pactl_) {
        log::warn(kTarget, "`pactl` není k dispozici — nahrávám přes {} a {}", kDefaultSourceAlias,
                  kDefaultMonitorAlias);
        return resolve_devices(std::nullopt, {}, {});
    }
    auto info = pactl_info(*pactl_);
    if (!info) {
        log::warn(kTarget, "{} — nahrávám přes serverové aliasy", info.error());
        return resolve_devices(std::nullopt, {}, {});
    }
    auto sinks = pactl_list_sinks(*pactl_).value_or(std::vector<PactlSink>{});
    auto sources = pactl_list_sources(*pactl_).value_or(std::vector<PactlSource>{});
    return resolve_devices(*info, sinks, sources);
}

PlatformResult<audio::OpenedStreams> LinuxCapture::open() {
    stop();
    problem_->clear_all();
    DevicePlan plan = make_plan();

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
    auto mic =
        spawn_capture_child(tool_, plan.mic, StreamKind::Mic, sink_for(sources, StreamKind::Mic));
    if (!mic) {
        return std::unexpected(
            PlatformError::state(fmt::format("Mikrofon „{}“ nelze nahrávat: {}. Zkontroluj, že je "
                                             "připojený a že ho nezabral jiný program.",
                                             plan.mic.source_name(), mic.error().display())));
    }
    std::optional<CaptureChild> system;
    if (plan.system) {
        auto s = spawn_capture_child(tool_, *plan.system, StreamKind::System,
                                     sink_for(sources, StreamKind::System));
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

    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    SupervisorContext ctx{tool_, pids_, sources, streams, plan_, problem_, stop_flag, pactl_};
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
        sup.stop_flag->store(true, std::memory_order_release);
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
