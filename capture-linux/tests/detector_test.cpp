/*
 * Drives `CaptureDetector` with a made-up desktop, microphone and clock, so that rules about
 * seconds are checked without waiting. `World` holds what the fakes answer and counts how often
 * they are asked; `Rig` joins the fakes, the shared flag and the text slots to one detector. A
 * test changes the world, calls `poll_at`, which sets the clock and polls once, and then compares
 * the signal, the counts, the slots or the log lines. The detector remembers its last scan and the
 * active spell of a window between polls, so the order and times of the polls in a test matter.
 */
#include <gtest/gtest.h>

#include <memory>

#include "capture_detector.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {
namespace {

using Opt = std::optional<std::string>;
using std::chrono::milliseconds;
using Windows = std::expected<std::vector<WindowInfo>, std::string>;

// What the fakes answer; the test changes it between polls.
struct World {
    // Read by the detector only when it scans: a change made here stays unseen while the cached
    // scan is reused.
    Windows windows = std::vector<WindowInfo>{};
    bool has_source = true;
    MicUsers mic;
    // Counts real scans, so a poll answered from the cache leaves it as it was.
    int scans = 0;
    // Starts at the clock's epoch and moves only when a test sets it.
    std::chrono::steady_clock::time_point now{};
    // What the sources say they know without asking, and how often they were asked.
    bool windows_unchanged = false;
    bool mic_unchanged = false;
    int mic_asks = 0;
};

// Holds a reference, so the world must outlive the detector that owns this source.
class WorldSource final : public TitleSource {
  public:
    explicit WorldSource(World& w) : world_(w) {}
    Windows windows() override {
        ++world_.scans;
        return world_.windows;
    }
    // This name shows up in the diagnostic line, as in "okna (X11 EWMH)".
    std::string_view name() const override { return "X11 EWMH"; }
    // True lets the detector keep its last scan even when a rescan is due.
    bool unchanged() override { return world_.windows_unchanged; }

  private:
    World& world_;
};

class WorldMic final : public MicWatch {
  public:
    explicit WorldMic(World& w) : world_(w) {}
    MicUsers users() const override {
        // The method is const, yet the count can go up because the world is held by reference.
        ++world_.mic_asks;
        return world_.mic;
    }
    // The time passed in is ignored: the test alone decides whether the users count as unchanged.
    bool unchanged(std::chrono::steady_clock::time_point) const override {
        return world_.mic_unchanged;
    }

  private:
    World& world_;
};

// The world is declared before the detector and so is destroyed after it, as the fakes refer to
// it. The clock captures `this`, so a rig must stay at the address where it was built.
struct Rig {
    World world;
    RecordingFlag recording = std::make_shared<std::atomic<bool>>(false);
    SharedTextSlot obstacle = std::make_shared<TextSlot>();
    SharedTextSlot mic_hint = std::make_shared<TextSlot>();
    std::unique_ptr<CaptureDetector> detector;

    explicit Rig(bool has_source = true, Opt hint = {}) {
        std::vector<std::unique_ptr<TitleSource>> sources;
        // With no source the probe sees no windows at all, which is a different state from a
        // source that reports an empty list.
        if (has_source) sources.push_back(std::make_unique<WorldSource>(world));
        detector = std::make_unique<CaptureDetector>(
            std::make_unique<WorldMic>(world),
            std::make_unique<TitleProbe>(std::move(sources), std::move(hint)), recording, obstacle,
            mic_hint, [this] { return world.now; });
    }
    std::optional<MeetingSignal> poll_at(int ms) {
        // The time is absolute, not added to the last one, so a scenario can also turn the clock
        // back.
        world.now = std::chrono::steady_clock::time_point{} + milliseconds(ms);
        return detector->poll();
    }
};

WindowInfo chrome(std::string title, bool active) {
    return {std::move(title), "google-chrome", "X11 EWMH", active, true};
}

// The two lists are parallel: a label belongs to the name at the same position. Names decide
// whether a browser is recording, labels are what the user reads. They may be given unequal
// lengths on purpose.
MicUsers mic(std::vector<std::string> names, std::vector<std::string> labels) {
    MicUsers u;
    u.names = std::move(names);
    u.labels = std::move(labels);
    return u;
}

// The titles carry the browser's suffix, which the expected signals do not: "Meet – abc-defg-hij"
// is what remains.
const std::string kMeet = "Meet – abc-defg-hij - Google Chrome";
const std::string kOtherMeet = "Meet – xyz-wxyz-xyz - Google Chrome";

MeetingSignal sig(Opt title, DetectionMode mode) {
    return {std::move(title), mode};
}

// Case and surrounding blanks do not matter, but the whole name must match, so "firefox2" and
// "chrome-beta" are not taken for the browsers they begin with or resemble.
TEST(capture_linux_detector, BrowserNames) {
    for (auto n :
         {"firefox", " Google-Chrome ", "chromium web browser", "MICROSOFT-EDGE-STABLE", "brave"})
        EXPECT_TRUE(is_browser_binary(n)) << n;
    for (auto n : {"zoom", "msedge", "chrome-beta", "", "firefox2"})
        EXPECT_FALSE(is_browser_binary(n)) << n;
}

// One poll of a scenario: what the world looks like at `ms`, and what the detector says.
struct Step {
    int ms;
    std::vector<WindowInfo> windows;
    MicUsers mic;
    bool rec;
    // No value means no meeting signal at all, unlike `MicOnly`, which is a signal without a
    // title.
    std::optional<MeetingSignal> expect;
    int scans_after;  // total title scans so far
};

// The scan interval is 5 s when idle and 2 s while the microphone is in use or a recording runs. A
// browser on the microphone raises an active Meet window to `TitleAndMic` at once, but an inactive
// one stays `TitleOnly` unless a recording runs.
TEST(capture_linux_detector, DecidesFromWindowsMicrophoneAndTime) {
    const MicUsers nobody;
    const MicUsers firefox = mic({"firefox"}, {"Firefox"});
    // Not a browser: it shortens the scan interval like any user of the microphone, but gives no
    // signal by itself.
    const MicUsers zoom = mic({"zoom"}, {"Zoom"});
    struct Scenario {
        const char* what;
        std::vector<Step> steps;
    };
    // The steps sit on the edges of the rules. In the focus scenario the window is active again
    // from 25000, so 40000 is 15 s into the new spell and still `TitleOnly`, though 40 s have
    // passed since it was first active; 55000 completes the 30 s. After the new code at 35000,
    // 64000 is 29 s in and 70000 is past the limit.
    const Scenario scenarios[] = {
        {"idle: cached scan reused for 5 s",
         {{0, {}, nobody, false, std::nullopt, 1},
          {3000, {}, nobody, false, std::nullopt, 1},
          {4999, {}, nobody, false, std::nullopt, 1},
          {5000, {}, nobody, false, std::nullopt, 2}}},
        {"microphone in use: rescan every 2 s",
         {{0, {}, zoom, false, std::nullopt, 1},
          {1999, {}, zoom, false, std::nullopt, 1},
          {2000, {}, zoom, false, std::nullopt, 2}}},
        {"recording: rescan every 2 s, a known inactive Meet window is TitleAndMic",
         {{0,
           {chrome(kMeet, false)},
           firefox,
           true,
           sig("Meet – abc-defg-hij", DetectionMode::TitleAndMic),
           1},
          {2000,
           {chrome(kMeet, false)},
           nobody,
           true,
           sig("Meet – abc-defg-hij", DetectionMode::TitleAndMic),
           2}}},
        {"active Meet window: TitleOnly, TitleAndMic after 30 s, a new code restarts the 30 s",
         {{0,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           1},
          {10000,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           2},
          {29999,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           3},
          // 1 ms after the last scan: the cached window, now active for 30 s.
          {30000,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleAndMic),
           3},
          {35000,
           {chrome(kOtherMeet, true)},
           nobody,
           false,
           sig("Meet – xyz-wxyz-xyz", DetectionMode::TitleOnly),
           4},
          {64000,
           {chrome(kOtherMeet, true)},
           nobody,
           false,
           sig("Meet – xyz-wxyz-xyz", DetectionMode::TitleOnly),
           5},
          {70000,
           {chrome(kOtherMeet, true)},
           nobody,
           false,
           sig("Meet – xyz-wxyz-xyz", DetectionMode::TitleAndMic),
           6}}},
        {"losing the focus ends the 30 s count",
         {{0,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           1},
          {20000,
           {chrome(kMeet, false)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           2},
          {25000,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           3},
          {40000,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           4},
          {55000,
           {chrome(kMeet, true)},
           nobody,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleAndMic),
           5}}},
        {"Meet window with a browser on the microphone",
         {{0,
           {chrome(kMeet, false), chrome("Inbox - Google Chrome", true)},
           firefox,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           1},
          {2000,
           {chrome(kMeet, true)},
           firefox,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleAndMic),
           2}}},
        {"the active Meet window is chosen over an earlier inactive one",
         {{0,
           {chrome(kOtherMeet, false), chrome(kMeet, true)},
           firefox,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleAndMic),
           1}}},
        {"no Meet window: MicOnly only for a browser",
         {{0,
           {chrome("Inbox - Google Chrome", true)},
           mic({"zoom", "chromium"}, {"Zoom", "Chromium input"}),
           false,
           sig(std::nullopt, DetectionMode::MicOnly),
           1},
          {2000, {chrome("Inbox - Google Chrome", true)}, zoom, false, std::nullopt, 2}}},
        {"a clock that goes back does not rescan",
         {{10000, {}, zoom, false, std::nullopt, 1},
          {5000, {chrome(kMeet, true)}, zoom, false, std::nullopt, 1},
          {12000,
           {chrome(kMeet, true)},
           zoom,
           false,
           sig("Meet – abc-defg-hij", DetectionMode::TitleOnly),
           2}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        // A new rig for each scenario, so no cached scan or active spell leaks in from the one
        // before; the steps within a scenario share it and build on each other.
        Rig rig;
        for (const auto& step : s.steps) {
            SCOPED_TRACE(step.ms);
            rig.world.windows = step.windows;
            rig.world.mic = step.mic;
            // The detector shares this flag and reads it while polling, so it has to be set before
            // the poll below.
            rig.recording->store(step.rec);
            EXPECT_EQ(rig.poll_at(step.ms), step.expect);
            // Tells a cached answer from a fresh one. When the clock goes back from 10000 to 5000
            // the Meet window is already there, but no scan is made and the poll finds nothing;
            // 12000 is 2 s after the last scan and sees it.
            EXPECT_EQ(rig.world.scans, step.scans_after);
        }
    }
}

TEST(capture_linux_detector, MicOnlyHintNamesTheBrowserAtItsPosition) {
    Rig rig;
    rig.world.mic = mic({"zoom", "chromium"}, {"Zoom", "Chromium input"});
    EXPECT_EQ(rig.poll_at(0), sig(std::nullopt, DetectionMode::MicOnly));
    // "chromium" is second among the names, so the second label is used; the first would blame
    // Zoom.
    EXPECT_EQ(rig.mic_hint->get(), Opt("Chromium input používá mikrofon"));
    // Labels shorter than names: no hint rather than a wrong one.
    rig.world.mic = mic({"zoom", "chromium"}, {"Zoom"});
    // The signal rests on the names alone and stays, while the hint from the poll before is
    // cleared, not left standing.
    EXPECT_EQ(rig.poll_at(1000), sig(std::nullopt, DetectionMode::MicOnly));
    EXPECT_EQ(rig.mic_hint->get(), std::nullopt);
    rig.world.windows = std::vector<WindowInfo>{chrome(kMeet, true)};
    rig.world.mic = mic({"chromium"}, {"Chromium"});
    // 3 s after the only scan so far, past the 2 s that hold with the microphone in use, so the
    // new window is seen. With a title found the hint is not needed.
    EXPECT_EQ(rig.poll_at(3000), sig("Meet – abc-defg-hij", DetectionMode::TitleAndMic));
    EXPECT_EQ(rig.mic_hint->get(), std::nullopt);
}

TEST(capture_linux_detector, WatchErrorBecomesTheObstacleAndWindowsStillDecide) {
    Rig rig;
    // An error means the users are unknown, which must not be reported as nobody using the
    // microphone.
    rig.world.mic.error = "`pactl list source-outputs` neodpovědělo včas";
    rig.world.windows = std::vector<WindowInfo>{chrome(kMeet, false)};
    log::Capture logs;
    // The windows are judged without the microphone, so the meeting is still found, in the weaker
    // mode.
    EXPECT_EQ(rig.poll_at(0), sig("Meet – abc-defg-hij", DetectionMode::TitleOnly));
    EXPECT_EQ(
        rig.obstacle->get(),
        Opt("Nemohu zjistit, kdo používá mikrofon (`pactl list source-outputs` neodpovědělo včas), "
            "takže schůzku nepoznám. Zkontroluj, že běží PipeWire nebo PulseAudio a že je "
            "nainstalovaný balíček `pulseaudio-utils`."));
    EXPECT_TRUE(
        logs.contains("detekce: mikrofon: nelze zjistit (`pactl list source-outputs` neodpovědělo "
                      "včas) nahrávám=ne | okna (X11 EWMH): 1 celkem, 1 Meet | okno abc-defg-hij "
                      "aktivní=ne → TitleOnly"));
    rig.world.windows = std::vector<WindowInfo>{};
    // The scan of 0 ms is 5 s old by now, so the emptied window list is read and no meeting is
    // left to report.
    EXPECT_EQ(rig.poll_at(5000), std::nullopt);
    EXPECT_TRUE(logs.contains(
        "→ nic (nevím, kdo drží mikrofon: `pactl list source-outputs` neodpovědělo včas)"));
    rig.world.mic = MicUsers{};
    // One poll with a working watch takes the obstacle away, even though no rescan is due 1 s
    // after the last.
    rig.poll_at(6000);
    EXPECT_EQ(rig.obstacle->get(), std::nullopt);
}

// The line is compared whole, so a change of wording in any of its pieces fails here. Two polls of
// an unchanged world give it twice at debug level but once at info level.
TEST(capture_linux_detector, DiagnosticLinePiecesAndInfoOnlyOnChange) {
    struct Case {
        const char* what;
        bool has_source;
        std::vector<WindowInfo> windows;
        MicUsers mic;
        std::string line;
    };
    MicUsers busy = mic({"firefox", "zoom"}, {"Firefox", "Zoom"});
    // Paused streams and recordings of the system's own sound are counted apart in the line and
    // are not listed among the applications.
    busy.corked = 2;
    busy.monitor_streams = 1;
    MicUsers unnamed;
    // Someone holds the microphone but cannot be named, so the line speaks of an unknown
    // application and no browser is assumed.
    unnamed.unnamed = true;
    MicUsers zoom = mic({"zoom"}, {"Zoom"});
    const Case cases[] = {
        {"nobody, no Meet",
         true,
         {chrome("Inbox - Google Chrome", true)},
         {},
         "detekce: mikrofon nikdo nepoužívá nahrávám=ne | okna (X11 EWMH): 1 celkem, 0 Meet → nic "
         "(žádné "
         "okno s Google Meet)"},
        {"counters",
         true,
         {chrome(kMeet, true)},
         busy,
         "detekce: mikrofon: Firefox, Zoom, 2 pozastaveno, 1 × záznam systému (nepočítám) "
         "nahrávám=ne | okna "
         "(X11 EWMH): 1 celkem, 1 Meet | okno abc-defg-hij aktivní=ano → TitleAndMic"},
        {"blind, nobody",
         false,
         {},
         {},
         "detekce: mikrofon nikdo nepoužívá nahrávám=ne | okna: žádné rozhraní pro titulky → nic "
         "(nevidím "
         "titulky oken a mikrofon nikdo nepoužívá)"},
        {"blind, unnamed",
         false,
         {},
         unnamed,
         "detekce: mikrofon používá neznámá aplikace nahrávám=ne | okna: žádné rozhraní pro "
         "titulky → nic "
         "(nevidím titulky oken a mikrofon nedrží prohlížeč)"},
        {"blind, zoom",
         false,
         {},
         zoom,
         "detekce: mikrofon: Zoom nahrávám=ne | okna: žádné rozhraní pro titulky → nic (nevidím "
         "titulky "
         "oken a mikrofon nedrží prohlížeč)"},
        {"window without code",
         true,
         {chrome("Meet – Standup", true)},
         {},
         "detekce: mikrofon nikdo nepoužívá nahrávám=ne | okna (X11 EWMH): 1 celkem, 1 Meet | okno "
         "Meet – "
         "Standup aktivní=ano → TitleOnly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.has_source);
        rig.world.windows = c.windows;
        rig.world.mic = c.mic;
        log::Capture logs;
        rig.poll_at(0);
        // 1 s later the cached scan still holds, so this poll produces the same line again.
        rig.poll_at(1000);
        std::size_t infos = 0, debugs = 0;
        for (const auto& l : logs.lines()) {
            // Other lines are passed over; if the expected text never appears both counts stay 0
            // and the checks below fail.
            if (l.text != "detect: " + c.line) continue;
            if (l.level == log::Level::Info) ++infos;
            if (l.level == log::Level::Debug) ++debugs;
        }
        EXPECT_EQ(infos, 1u);
        EXPECT_EQ(debugs, 2u);
    }
}

TEST(capture_linux_detector, ObstacleIsTheScanObstacle) {
    const Opt hint =
        "Neběží grafická session (X11 ani Wayland), takže okna nevidím a schůzku nepoznám. "
        "Nahrávání spusť ručně.";
    // No window source, and the hint that explains why is handed to the title probe; the detector
    // must pass it on unchanged.
    Rig rig(false, hint);
    EXPECT_EQ(rig.poll_at(0), std::nullopt);
    EXPECT_EQ(rig.obstacle->get(), hint);
    rig.world.mic = mic({"firefox"}, {"Firefox"});
    // Blind to windows, the detector can still tell that a browser is recording, which is enough
    // for `MicOnly`.
    EXPECT_EQ(rig.poll_at(1000), sig(std::nullopt, DetectionMode::MicOnly));
    EXPECT_EQ(rig.mic_hint->get(), Opt("Firefox používá mikrofon"));
}

// An idle look finds what the last one found and costs a wake-up of its own alone: when nothing
// it depends on can have changed, neither the microphone's users nor the windows are asked
// again and the last answer stands. Anything that may have changed, or that the answer times,
// sends the look the whole way.
TEST(capture_linux_detector, AQuietLookGivesTheLastAnswerAndAsksNobody) {
    struct Case {
        const char* what;
        std::vector<WindowInfo> windows;
        // The first two are what the sources claim at the second look; `recording_flips` turns
        // recording on between the looks, and `debug` opens a log capture.
        bool mic_unchanged, windows_unchanged, recording_flips, debug;
        // By the second look, 6 s after the first (a rescan is due): a look that goes the whole
        // way still keeps the last scan when the windows say they are unchanged.
        int mic_asks, scans;
    };
    // The counts cover both looks and the first always asks and scans once, so 1 and 1 means the
    // second asked nobody. A Meet window cannot take this short way: time alone turns `TitleOnly`
    // into `TitleAndMic`.
    const Case cases[] = {
        {"nothing changed", {}, true, true, false, false, 1, 1},
        {"the microphone's users may have changed", {}, false, true, false, false, 2, 1},
        {"the windows may have changed", {}, true, false, false, false, 2, 2},
        {"a Meet window's active spell is timed",
         {chrome(kMeet, true)},
         true,
         true,
         false,
         false,
         2,
         1},
        {"the recording flag changed", {}, true, true, true, false, 2, 1},
        {"a debug line is written for every look", {}, true, true, false, true, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Optional, because an open capture is itself what makes debug lines wanted; the other
        // cases must run without one.
        std::optional<log::Capture> debug_lines;
        if (c.debug) debug_lines.emplace();
        Rig rig;
        rig.world.windows = c.windows;
        const auto first = rig.poll_at(0);
        // Set after the first poll, so that the claims apply to the look that has an earlier
        // answer to repeat.
        rig.world.mic_unchanged = c.mic_unchanged;
        rig.world.windows_unchanged = c.windows_unchanged;
        if (c.recording_flips) rig.recording->store(true);
        const auto second = rig.poll_at(6000);
        EXPECT_EQ(rig.world.mic_asks, c.mic_asks);
        EXPECT_EQ(rig.world.scans, c.scans);
        // The flag takes part in the decision, so for the flipped case only the counts are
        // checked.
        if (!c.recording_flips) {
            EXPECT_EQ(second, first);
        }
    }
}

// A quiet look that was due to rescan counts as that scan: the next one is due a full interval
// later, and a change the windows report then is seen.
TEST(capture_linux_detector, AQuietRescanCountsAndALaterChangeIsSeen) {
    Rig rig;
    EXPECT_EQ(rig.poll_at(0), std::nullopt);
    rig.world.mic_unchanged = true;
    rig.world.windows_unchanged = true;
    // 6 s after the scan a rescan is due; the quiet answer moves the time of the last scan to 6000
    // without asking the source, so the count stays at 1.
    EXPECT_EQ(rig.poll_at(6000), std::nullopt);
    // Were the last scan still dated to 0 ms, the poll at 8000 would be 8 s past it, would rescan
    // and would already report this window.
    rig.world.windows = std::vector<WindowInfo>{chrome(kMeet, true)};
    rig.world.windows_unchanged = false;
    EXPECT_EQ(rig.poll_at(8000), std::nullopt);  // 2 s after the quiet rescan: none due
    EXPECT_EQ(rig.world.scans, 1);
    // 5 s after the quiet look the idle interval is over, and the source no longer claims to be
    // unchanged, so this is the second real scan.
    EXPECT_EQ(rig.poll_at(11000), sig("Meet – abc-defg-hij", DetectionMode::TitleOnly));
    EXPECT_EQ(rig.world.scans, 2);
}

}  // namespace
}  // namespace kelvarin::capture
