#include "kelvarin/capture/lib.hpp"

#include "capture_detector.hpp"
#include "events.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/capture/tools.hpp"
#include "kelvarin/core/log.hpp"
#include "micwatch.hpp"
#include "session.hpp"
#include "titles.hpp"
#include "wlr.hpp"

namespace kelvarin::capture {

namespace {

constexpr std::string_view kTarget = log::target::kCapture;
constexpr std::string_view kUnknownDesktop = "neznámé prostředí";

}  // namespace

PlatformBundle default_platform() {
    PlatformBundle bundle;
    bundle.manual_signal = std::make_shared<MeetingSlot>();
    bundle.detectors.push_back(std::make_unique<ManualDetector>(bundle.manual_signal));
    bundle.recorder = std::make_unique<WavTestRecorder>();
    bundle.recording_flag = std::make_shared<std::atomic<bool>>(false);
    bundle.obstacle_slot = std::make_shared<TextSlot>();
    bundle.mic_hint_slot = std::make_shared<TextSlot>();
    return bundle;
}

PlatformBundle init_platform() {
    PlatformBundle bundle = default_platform();
    const SoundTools tools = discover_tools();
    const SessionInfo session = classify_session(read_session_env());
    const bool wlr_available = session.kind == SessionKind::Wayland && probe_wlr_toplevel();
    const TitleStrategy strategy = choose_title_strategy(session, wlr_available);
    log::info(kTarget, "Linux: session {} / {} (wayland={} x11={}), detekce: {}",
              session.session_type,
              session.desktop.empty() ? kUnknownDesktop : std::string_view(session.desktop),
              session.wayland, session.x11, strategy.label);

    auto pids = std::make_shared<CapturePids>();
    // One subscription for the process: the back end and the microphone watch share it, and
    // it ends with the last of them (its child dies with the process in any case).
    SharedServerEvents events;
    if (tools.pactl && (tools.parec || tools.pw_record)) events = ServerEvents::start(*tools.pactl);
    auto capture = LinuxCapture::create(tools, pids, events);
    if (!capture) {
        const std::string text = capture.error().display();
        log::error(kTarget, "Linux capture vrstvu nelze inicializovat: {}", text);
        bundle.capture_error = text;
        return bundle;
    }
    (*capture)->prepare();

    auto recorder = std::make_unique<audio::OggOpusRecorder>(
        std::move(*capture), std::make_shared<audio::OggOpusJoiner>());
    auto recording = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<MicWatch> watch;
    if (tools.pactl)
        watch = std::make_unique<PactlMicWatch>(*tools.pactl, std::move(pids), std::move(events));
    else
        watch = std::make_unique<UnavailableMicWatch>(missing_tools_message(tools));

    OpenedTitleSources opened = open_title_sources(strategy);
    // When no wanted source opened, the text names the failure, so that detection does not look
    // healthy and a bare microphone signal asks instead of recording. The probe tells the user
    // the same.
    std::optional<std::string> reason = title_limits_text(strategy, opened);
    std::optional<std::string> hint = reason;
    auto obstacle = std::make_shared<TextSlot>();
    auto mic_hint = std::make_shared<TextSlot>();
    auto detector = std::make_unique<CaptureDetector>(
        std::move(watch), std::make_unique<TitleProbe>(std::move(opened.sources), std::move(hint)),
        recording, obstacle, mic_hint);

    if (!tools.pactl) bundle.capture_error = missing_tools_message(tools);
    bundle.title_unavailable_reason = std::move(reason);
    log::info(kTarget, "Linux capture vrstva připravena (Ogg/Opus, monitor výchozího výstupu)");

    bundle.recorder = std::move(recorder);
    bundle.detectors.insert(bundle.detectors.begin(), std::move(detector));
    bundle.recording_flag = std::move(recording);
    bundle.obstacle_slot = std::move(obstacle);
    bundle.mic_hint_slot = std::move(mic_hint);
    return bundle;
}

}  // namespace kelvarin::capture
