#include "kelvarin/capture/streams.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kTarget = "recorder_capture_linux::streams";
constexpr milliseconds kStopPoll{20};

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

// What the supervisor knows of one stream beyond its slot.
struct StreamState {
    // Given up in a crash loop; tried again at `retry_at` like an empty stream.
    bool given_up = false;
    std::optional<Clock::time_point> retry_at;
};

class Supervisor {
  public:
    explicit Supervisor(SupervisorContext& ctx) : ctx_(ctx) {}

    // One round of the loop after its sleep.
    void round() {
        const auto now = Clock::now();
        check_deaths(now);
        retry_empty(now);
        confirm_recovery(now);
        if (now - last_device_check_ >= ctx_.timing.device_check_every) {
            last_device_check_ = now;
            check_devices();
        }
    }

  private:
    StreamState& state_of(StreamKind kind) {
        return kind == StreamKind::Mic ? mic_ : system_;
    }

    void check_deaths(Clock::time_point now) {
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
        if (!mic_dead && !system_dead) return;
        recovering_since_.reset();

        while (!restarts_.empty() && now - restarts_.front() >= ctx_.timing.restart_window)
            restarts_.erase(restarts_.begin());
        if (restarts_.size() >= ctx_.timing.max_restarts) {
            give_up(now, mic_dead, system_dead);
            return;
        }
        // A death of both in one tick counts once.
        restarts_.push_back(now);
        if (mic_dead) restart(StreamKind::Mic, mic_why, now);
        if (system_dead) restart(StreamKind::System, system_why, now);
    }

    void restart(StreamKind kind, const std::optional<std::string>& why, Clock::time_point now) {
        log_restart(kind, why);
        if (!reopen_stream(ctx_, kind)) state_of(kind).retry_at = now + ctx_.timing.retry_every;
    }

    void give_up(Clock::time_point now, bool mic_dead, bool system_dead) {
        // The dead children go; the streams are tried again later, when a sound server that
        // went away may be back.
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
        bool newly = false;
        for (auto [dead, kind] : {std::pair{mic_dead, StreamKind::Mic},
                                  std::pair{system_dead, StreamKind::System}}) {
            if (!dead) continue;
            auto& st = state_of(kind);
            newly = newly || !st.given_up;
            st.given_up = true;
            st.retry_at = now + ctx_.timing.retry_every;
        }
        if (newly) log::error(kTarget, "{}", kGiveUpText);
        ctx_.problem->set_general(kGiveUpText);
        recovering_since_.reset();
    }

    // The give-up text goes once the streams tried again have lived through a whole tick: a
    // tool that starts while the server is still away ends at once.
    void confirm_recovery(Clock::time_point now) {
        if (!recovering_since_ || now - *recovering_since_ < ctx_.timing.tick) return;
        recovering_since_.reset();
        if (!mic_.given_up && !system_.given_up) ctx_.problem->clear_general();
    }

    // Empty streams (given up, or a reopen that failed, or a system stream that did not start
    // with the segment) are tried again every `retry_every`.
    void retry_empty(Clock::time_point now) {
        for (auto kind : {StreamKind::Mic, StreamKind::System}) {
            {
                std::lock_guard lock(ctx_.streams->mutex);
                if (slot_of(ctx_.streams->streams, kind)) continue;
            }
            if (!planned(kind)) continue;
            auto& st = state_of(kind);
            if (!st.retry_at) {
                st.retry_at = now + ctx_.timing.retry_every;
                continue;
            }
            if (now < *st.retry_at) continue;
            log::info(kTarget, "zkouším znovu spustit nahrávací proces {}", kind_name(kind));
            if (reopen_stream(ctx_, kind)) {
                const bool was_given_up = st.given_up;
                st = StreamState{};
                if (was_given_up && !mic_.given_up && !system_.given_up) recovering_since_ = now;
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

    void check_devices() {
        if (!ctx_.pactl) return;
        auto info = pactl_info(*ctx_.pactl);
        if (!info) return;
        bool source_changed = false, sink_changed = false, system_on_old_default = false;
        std::optional<DevicePlan> old;
        {
            std::lock_guard lock(ctx_.plan->mutex);
            if (!ctx_.plan->plan) return;
            old = ctx_.plan->plan;
        }
        source_changed = old->default_source && info->default_source_name &&
                         *old->default_source != *info->default_source_name;
        sink_changed = old->default_sink && info->default_sink_name &&
                       *old->default_sink != *info->default_sink_name;
        // A server moves streams of the old default source to the new one; the system stream
        // records the output's monitor only, so it is reopened there.
        system_on_old_default =
            source_changed && old->system && old->system->source_name() == *old->default_source;

        std::optional<std::vector<PactlSource>> sources;
        if (source_changed || sink_changed) {
            auto sinks = pactl_list_sinks(*ctx_.pactl).value_or(std::vector<PactlSink>{});
            sources = pactl_list_sources(*ctx_.pactl).value_or(std::vector<PactlSource>{});
            DevicePlan plan = resolve_devices(*info, sinks, *sources);
            log::info(kTarget,
                      "výchozí zvukové zařízení se změnilo (mikrofon {}, výstup {}) — přepínám na "
                      "„{}“ / „{}“",
                      source_changed, sink_changed, plan.mic_description,
                      plan.system_description.value_or("—"));
            {
                std::lock_guard lock(ctx_.plan->mutex);
                ctx_.plan->plan = std::move(plan);
            }
            if (source_changed) reopen_stream(ctx_, StreamKind::Mic);
            if (sink_changed || system_on_old_default) reopen_stream(ctx_, StreamKind::System);
            return;
        }
        check_moved();
    }

    // The server may move a stream on its own (to a new default source, or after its own
    // restart); a stream held anywhere but on its planned device is reopened there.
    void check_moved() {
        std::optional<std::uint32_t> mic_pid, system_pid;
        {
            std::lock_guard lock(ctx_.streams->mutex);
            const auto& s = ctx_.streams->streams;
            if (s.mic && s.mic->process.valid())
                mic_pid = static_cast<std::uint32_t>(s.mic->process.pid());
            if (s.system && s.system->process.valid())
                system_pid = static_cast<std::uint32_t>(s.system->process.pid());
        }
        if (!mic_pid && !system_pid) return;
        auto outputs = pactl_list_source_outputs(*ctx_.pactl);
        if (!outputs) return;
        auto is_ours = [&](const PactlSourceOutput& o) {
            return o.process_id && (o.process_id == mic_pid || o.process_id == system_pid);
        };
        if (std::none_of(outputs->begin(), outputs->end(), is_ours)) return;
        auto sources = pactl_list_sources(*ctx_.pactl);
        if (!sources) return;
        std::optional<DevicePlan> plan;
        {
            std::lock_guard lock(ctx_.plan->mutex);
            plan = ctx_.plan->plan;
        }
        if (!plan) return;
        const auto moved = find_moved_streams(*plan, mic_pid, system_pid, *outputs, *sources);
        for (auto [is_moved, kind] : {std::pair{moved.mic, StreamKind::Mic},
                                      std::pair{moved.system, StreamKind::System}}) {
            if (!is_moved) continue;
            const auto& dev = kind == StreamKind::Mic ? std::optional(plan->mic) : plan->system;
            log::warn(kTarget,
                      "zvukový server přesunul nahrávání {} jinam než na „{}“ — otevírám ho znovu",
                      kind_name(kind), dev->source_name());
            reopen_stream(ctx_, kind);
        }
    }

    SupervisorContext& ctx_;
    std::vector<Clock::time_point> restarts_;
    StreamState mic_, system_;
    std::optional<Clock::time_point> recovering_since_;
    Clock::time_point last_device_check_ = Clock::now();
};

}  // namespace

void supervise_streams(SupervisorContext ctx) {
    const auto& stop = *ctx.stop;
    if (stop.load(std::memory_order_acquire)) return;
    Supervisor supervisor(ctx);
    while (true) {
        if (!sleep_unless_stopped(stop, ctx.timing.tick)) return;
        supervisor.round();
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
    SupervisorContext ctx{tool_,     pids_,     sources, streams, plan_,
                          problem_,  stop_flag, pactl_,  timing_};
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
