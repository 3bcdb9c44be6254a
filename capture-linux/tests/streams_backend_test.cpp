// The back end and its supervisor against fake capture tools and a fake pactl.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "child_fixtures.hpp"
#include "feed_gate.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/core/log.hpp"
#include "moved_streams.hpp"
#include "stream_slots.hpp"
#include "supervisor_clock.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakePactl;
using testing::quick_subscription;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// A capture tool that writes silence at about real-time rate. Beside it: fail-<device> makes a
// start on that device fail, "die" makes every start end after one block, "refuse" every start
// end without one (as parec does while the sound server is away).
constexpr const char* kFakeTool = R"(dir=$(dirname "$0")
if [ "$1" = "--help" ]; then echo "  --target    Set node target"; exit 0; fi
dev=
for a in "$@"; do case "$a" in --device=*) dev=${a#--device=};; --target=*) dev=${a#--target=};; esac; done
echo "$$ $*" >> "$dir/starts.log"
if [ -f "$dir/fail-$dev" ]; then echo "Stream error: No such entity" >&2; exit 1; fi
if [ -f "$dir/refuse" ]; then echo "Connection failure: Connection refused" >&2; exit 1; fi
if [ -f "$dir/die" ]; then head -c 3840 /dev/zero; exit 1; fi
while :; do head -c 7680 /dev/zero || exit 0; sleep 0.04; done)";

constexpr const char* kInfo =
    R"({"server_name":"pulseaudio","default_sink_name":"spk","default_source_name":"mic"})";
constexpr const char* kSinks =
    R"([{"name":"spk","description":"Speakers","monitor_source":"spk.monitor","sample_specification":"float32le 2ch 48000Hz"},
        {"name":"spk2","description":"Headset","monitor_source":"spk2.monitor"}])";
constexpr const char* kSources =
    R"([{"name":"mic","description":"Microphone","index":1,"sample_specification":"float32le 1ch 48000Hz"},
        {"name":"mic2","description":"Mic Two","index":2}])";

struct Rig {
    TempDir t;
    std::filesystem::path tool_dir = t / "tools";
    FakePactl pactl{t / "pactl"};
    SharedCapturePids pids = std::make_shared<CapturePids>();

    Rig() {
        testing::write_script(tool_dir / "parec", kFakeTool);
        pactl.answer("info", kInfo);
        pactl.answer("list_sinks", kSinks);
        pactl.answer("list_sources", kSources);
    }
    SoundTools tools(bool with_pactl = true) const {
        SoundTools s;
        s.parec = tool_dir / "parec";
        if (with_pactl) s.pactl = pactl.path();
        return s;
    }
    void flag(const std::string& name) const { testing::write_file(tool_dir / name, ""); }
    void unflag(const std::string& name) const { std::filesystem::remove(tool_dir / name); }
    // Lines "pid args..." of every start.
    std::vector<std::string> starts() const {
        std::ifstream f(tool_dir / "starts.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }
    int starts_with(std::string_view needle) const {
        int n = 0;
        for (const auto& l : starts())
            n += l.find(needle) != std::string::npos;
        return n;
    }
};

// The supervisor's pace shortened so that the tests wait for what they prove, not for the
// default periods.
SupervisorTiming quick_timing() {
    SupervisorTiming t;
    t.tick = 100ms;
    t.restart_step = 100ms;
    t.device_check_every = 100ms;
    t.retry_every = 1s;
    t.event_settle = 10ms;
    t.switch_deadline = 1s;
    return t;
}

std::unique_ptr<LinuxCapture> backend(const Rig& rig, bool with_pactl = true,
                                      SharedServerEvents events = nullptr) {
    auto b = LinuxCapture::create(rig.tools(with_pactl), rig.pids, std::move(events));
    EXPECT_TRUE(b) << (b ? "" : b.error().display());
    if (b) (*b)->set_supervisor_timing(quick_timing());
    return b ? std::move(*b) : nullptr;
}

// Waits until the supervisor has asked the server `n` more times: proof that its rounds went
// on, for the tests that look for something not happening.
void wait_for_checks(const Rig& rig, int n) {
    const int from = rig.pactl.calls("info");
    ASSERT_TRUE(eventually([&] { return rig.pactl.calls("info") >= from + n; }, 30s));
}

TEST(capture_linux_streams, ProblemSlotKeepsOneTextPerStreamUntilTheWholeCaptureFails) {
    ProblemSlot slot;
    EXPECT_EQ(slot.text(), std::nullopt);
    slot.set(StreamKind::System, "S");
    slot.set(StreamKind::Mic, "M");
    EXPECT_EQ(slot.text(), "M S");
    slot.clear(StreamKind::Mic);
    EXPECT_EQ(slot.text(), "S");
    slot.set_general("G");  // the give-up text stands alone
    EXPECT_EQ(slot.text(), "G");
    slot.set_general("G");
    EXPECT_EQ(slot.text(), "G");
    slot.clear_all();
    EXPECT_EQ(slot.text(), std::nullopt);
}

TEST(capture_linux_streams, NeedsACaptureTool) {
    SoundTools tools;
    tools.pactl = "/usr/bin/pactl";
    auto b = LinuxCapture::create(tools, std::make_shared<CapturePids>());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display(), missing_tools_message(tools));
}

TEST(capture_linux_streams, OpensBothStreamsOnTheDefaultDevices) {
    Rig rig;
    auto b = backend(rig);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->tool().use_pw_record);
    auto opened = b->open();
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->mic, "Microphone");
    EXPECT_EQ(opened->mode, "parec (výchozí zařízení)");
    EXPECT_EQ(opened->system, "monitor „Speakers“");
    EXPECT_EQ(opened->warning, std::nullopt);
    ASSERT_TRUE(opened->sources);
    EXPECT_TRUE(opened->sources->has_system());
    EXPECT_EQ(rig.starts_with("--device=mic --format=float32le --rate=48000 --channels=1"), 1);
    EXPECT_EQ(rig.starts_with("--device=spk.monitor --format=float32le --rate=48000 --channels=2"),
              1);
    auto first = rig.pids->get();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(
        eventually([&] { return opened->sources->counters(audio::Source::Mic)->pushed > 0; }));
    EXPECT_TRUE(
        eventually([&] { return opened->sources->counters(audio::Source::System)->pushed > 0; }));

    // A second open replaces the first run entirely.
    auto again = b->open();
    ASSERT_TRUE(again);
    auto second = rig.pids->get();
    ASSERT_EQ(second.size(), 2u);
    for (auto pid : first) {
        EXPECT_FALSE(testing::process_exists(static_cast<pid_t>(pid)));
        EXPECT_EQ(std::count(second.begin(), second.end(), pid), 0);
    }
    // Destroying the back end stops everything.
    b.reset();
    EXPECT_TRUE(rig.pids->get().empty());
    for (auto pid : second)
        EXPECT_FALSE(testing::process_exists(static_cast<pid_t>(pid)));
}

TEST(capture_linux_streams, OpenWithoutOutputOrWithAFailingSystemStream) {
    Rig rig;
    auto b = backend(rig);
    rig.pactl.answer("info", R"({"default_source_name":"mic"})");
    auto mic_only = b->open();
    ASSERT_TRUE(mic_only);
    EXPECT_EQ(mic_only->system, std::nullopt);
    EXPECT_EQ(mic_only->warning, kNoDefaultSinkWarning);
    EXPECT_FALSE(mic_only->sources->has_system());
    EXPECT_EQ(rig.pids->get().size(), 1u);

    rig.pactl.answer("info", kInfo);
    rig.flag("fail-spk.monitor");
    // The system stream's start check lasts 200 ms; a loaded machine may start the failing
    // tool later than that, which is a healthy open. Try a few times to see the early exit.
    auto no_system = b->open();
    for (int attempt = 1; attempt < 5 && no_system && no_system->system; ++attempt)
        no_system = b->open();
    ASSERT_TRUE(no_system);
    EXPECT_EQ(no_system->system, std::nullopt);
    EXPECT_EQ(no_system->warning,
              "Zvuk systému se nenahrává (skončilo s kódem 1: Stream error: No such entity) — "
              "ostatní účastníky "
              "nebude v nahrávce slyšet.");
    EXPECT_TRUE(no_system->sources->has_system());  // stays, and is padded by the writer
    EXPECT_EQ(rig.pids->get().size(), 1u);
    b->stop();
    EXPECT_TRUE(rig.pids->get().empty());
    b->stop();  // stopping an idle back end only empties the pids
}

TEST(capture_linux_streams, FailingMicrophoneFailsTheOpenAndLeavesNothingRunning) {
    Rig rig;
    auto b = backend(rig, /*with_pactl=*/false);
    log::Capture logs;
    rig.flag("fail-@DEFAULT_SOURCE@");
    auto opened = b->open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(),
              "Mikrofon „@DEFAULT_SOURCE@“ nelze nahrávat: skončilo s kódem 1: Stream error: No "
              "such entity. "
              "Zkontroluj, že je připojený a že ho nezabral jiný program.");
    EXPECT_TRUE(logs.contains(
        "`pactl` není k dispozici — nahrávám přes @DEFAULT_SOURCE@ a @DEFAULT_MONITOR@"));
    EXPECT_TRUE(rig.pids->get().empty());
    for (const auto& line : rig.starts()) {
        EXPECT_FALSE(testing::process_exists(std::stoi(line)));
    }
    EXPECT_EQ(b->warning(), std::nullopt);
}

TEST(capture_linux_streams, PwRecordWithoutRawAndServerAliases) {
    Rig rig;
    SoundTools tools;
    testing::write_script(rig.tool_dir / "pw-record", kFakeTool);
    tools.pw_record = rig.tool_dir / "pw-record";
    auto b = LinuxCapture::create(tools, rig.pids);
    ASSERT_TRUE(b);
    EXPECT_TRUE((*b)->tool().use_pw_record);
    EXPECT_FALSE((*b)->tool().pw_raw);
    auto opened = (*b)->open();
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->mode, "pw-record (serverové aliasy)");
    EXPECT_EQ(opened->mic, "výchozí mikrofon");
    EXPECT_EQ(opened->system, "výchozí výstup");
    EXPECT_EQ(rig.starts_with(" --target=@DEFAULT_SOURCE@ --properties={ kelvarin.capture=1"), 1);
    EXPECT_EQ(
        rig.starts_with(" --target=@DEFAULT_MONITOR@ --properties={ stream.capture.sink=true"), 1);
    EXPECT_EQ(rig.starts_with("--raw"), 0);
}

TEST(capture_linux_streams, FailingServerInformationFallsBackToTheAliasesForGood) {
    Rig rig;
    rig.pactl.exit_code("info", 1);
    rig.pactl.error_output("info", "Connection failure: Connection refused\n");
    auto b = backend(rig);
    log::Capture logs;
    auto opened = b->open();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mode, "parec (serverové aliasy)");
    EXPECT_TRUE(logs.contains(
        "`pactl info` skončilo s kódem 1: Connection failure: Connection refused — nahrávám "
        "přes serverové aliasy"));
    EXPECT_EQ(rig.starts_with("--device=@DEFAULT_SOURCE@ "), 1);
    EXPECT_EQ(rig.starts_with("--device=@DEFAULT_MONITOR@ "), 1);

    // The alias plan names no default devices, so a server that answers later changes nothing.
    rig.pactl.clear("info");
    rig.pactl.answer("info", kInfo);
    wait_for_checks(rig, 3);
    EXPECT_FALSE(logs.contains("výchozí zvukové zařízení se změnilo"));
    EXPECT_EQ(rig.starts().size(), 2u);
}

const std::string kGiveUp =
    "Nahrávací proces opakovaně padá — zbytek schůzky může být neúplný. Zkus aplikaci "
    "restartovat.";

// A clock the test moves by hand. The supervisor's waits end when its time reaches them or a
// descriptor is ready; `waiting` tells until when it waits with nothing else to do.
class ManualClock final : public SupervisorClock {
  public:
    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool wait(std::span<pollfd> fds, Clock::time_point until) override {
        std::vector<pollfd> all(fds.begin(), fds.end());
        all.push_back(pollfd{moved_.fd(), POLLIN, 0});
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (now_ >= until) return false;
                waiting_ = until;
            }
            for (auto& p : all)
                p.revents = 0;
            const int r = ::poll(all.data(), all.size(), -1);
            {
                std::lock_guard lock(mutex_);
                waiting_.reset();
            }
            if (r <= 0) continue;
            if (all.back().revents) moved_.drain();
            bool ready = false;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                fds[i].revents = all[i].revents;
                ready = ready || all[i].revents != 0;
            }
            if (ready) return true;
        }
    }
    void advance(std::chrono::milliseconds by) {
        {
            std::lock_guard lock(mutex_);
            now_ += by;
        }
        moved_.notify();
    }
    std::optional<Clock::time_point> waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    std::mutex mutex_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::optional<Clock::time_point> waiting_;
    Wakeup moved_;
};

// The product's restart pace on a clock the test moves; nothing else of the supervisor's is
// due within the test's time.
struct PacedRig : Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<LinuxCapture> b;
    Clock::time_point t0;

    PacedRig() {
        b = backend(*this);
        SupervisorTiming t;
        t.device_check_every = std::chrono::hours(1);
        b->set_supervisor_timing(t);
        b->set_supervisor_clock(clock);
        t0 = clock->now();
    }
    // Waits until no child runs and the supervisor waits for the step at `at` (t0 + at): every
    // death so far was seen and handled.
    bool all_dead_and_waiting_for(std::chrono::milliseconds at) const {
        return eventually([&] { return pids->get().empty() && clock->waiting() == t0 + at; }, 30s);
    }
    void advance_to(std::chrono::milliseconds at) {
        clock->advance(
            std::chrono::duration_cast<std::chrono::milliseconds>(at - (clock->now() - t0)));
    }
    int tool_starts() const { return static_cast<int>(starts().size()); }
};

// Restarts go in steps of 500 ms on the supervisor's clock, whatever the machine's schedule:
// two streams that die within one step are restarted at once and count once, a stream that
// dies again waits for the next step, and the limit of 12 steps spans 6 s. Once the tool works
// again, the give-up text goes as soon as both streams deliver.
TEST(capture_linux_streams, BothStreamsDyingInOneTickCountAsOneRestart) {
    PacedRig rig;
    log::Capture logs;
    ASSERT_TRUE(rig.b->open());
    rig.flag("die");
    const auto opened = rig.pids->get();
    ASSERT_EQ(opened.size(), 2u);
    // The microphone dies first, the system stream 300 ms later: one step.
    ::kill(static_cast<pid_t>(opened[0]), SIGKILL);
    ASSERT_TRUE(eventually([&] {
        return rig.pids->get() == std::vector<std::uint32_t>{opened[1]} &&
               rig.clock->waiting() == rig.t0 + 500ms;
    }));
    EXPECT_EQ(rig.tool_starts(), 3);  // restarted at once, and dead again
    rig.advance_to(300ms);
    ::kill(static_cast<pid_t>(opened[1]), SIGKILL);
    ASSERT_TRUE(rig.all_dead_and_waiting_for(500ms));
    EXPECT_EQ(rig.tool_starts(), 4) << fmt::format("{}", fmt::join(rig.starts(), "\n"));
    for (int step = 2; step <= 12; ++step) {
        rig.advance_to(step * 500ms - 500ms);
        ASSERT_TRUE(rig.all_dead_and_waiting_for(step * 500ms)) << "step " << step;
        EXPECT_EQ(rig.tool_starts(), 2 + 2 * step) << "both restarted once in step " << step;
        EXPECT_EQ(rig.b->warning(), std::nullopt);
    }
    // The 13th step would be the 13th restart: 6 s after the first, the capture gives up.
    rig.advance_to(6000ms);
    ASSERT_TRUE(eventually([&] { return rig.b->warning() == kGiveUp; }));
    EXPECT_EQ(logs.count("nahrávací proces mikrofonu skončil"), 12u);
    EXPECT_EQ(logs.count("nahrávací proces zvuku systému skončil"), 12u);
    EXPECT_EQ(rig.tool_starts(), 26);

    rig.unflag("die");
    rig.advance_to(16000ms);  // the retry after the give-up
    ASSERT_TRUE(eventually([&] { return rig.pids->get().size() == 2 && !rig.b->warning(); }))
        << rig.b->warning().value_or("");
    EXPECT_TRUE(logs.contains("nahrávací procesy zase dodávají zvuk"));
}

// While the sound server is away every start ends without a sample; the restart after its
// return comes at the next step, so the outage costs its own length and at most one step.
TEST(capture_linux_streams, AnOutageCostsItsLengthAndAtMostOneRestartStep) {
    PacedRig rig;
    log::Capture logs;
    ASSERT_TRUE(rig.b->open());
    rig.flag("refuse");
    for (auto pid : rig.pids->get())
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(rig.all_dead_and_waiting_for(500ms));
    for (int step = 2; step <= 5; ++step) {
        rig.advance_to(step * 500ms - 500ms);
        ASSERT_TRUE(rig.all_dead_and_waiting_for(step * 500ms)) << "step " << step;
    }
    rig.advance_to(2300ms);  // the server is back 2.3 s after it went
    rig.unflag("refuse");
    EXPECT_TRUE(rig.pids->get().empty());
    rig.advance_to(2500ms);
    ASSERT_TRUE(eventually([&] { return rig.pids->get().size() == 2; }));
    // Both in the sixth step (their shells note the start once they run).
    EXPECT_TRUE(eventually([&] { return rig.tool_starts() == 2 + 2 * 6; })) << rig.tool_starts();
    EXPECT_EQ(rig.b->warning(), std::nullopt);
    EXPECT_FALSE(logs.contains(kGiveUp));
}

TEST(capture_linux_streams, SupervisorRestartsADeadChild) {
    Rig rig;
    auto b = backend(rig);
    log::Capture logs;
    ASSERT_TRUE(b->open());
    auto before = rig.pids->get();
    ASSERT_EQ(before.size(), 2u);
    ::kill(static_cast<pid_t>(before[0]), SIGKILL);
    ASSERT_TRUE(eventually([&] {
        auto now = rig.pids->get();
        return now.size() == 2 && now[0] != before[0];
    }));
    EXPECT_EQ(rig.pids->get()[1], before[1]);  // the system child is untouched
    EXPECT_TRUE(logs.contains(
        "nahrávací proces mikrofonu skončil (byl ukončen signálem) — spouštím znovu"));
    EXPECT_EQ(b->warning(), std::nullopt);

    // Both at once: both come back.
    auto middle = rig.pids->get();
    ::kill(static_cast<pid_t>(middle[0]), SIGKILL);
    ::kill(static_cast<pid_t>(middle[1]), SIGKILL);
    ASSERT_TRUE(eventually([&] {
        auto now = rig.pids->get();
        return now.size() == 2 && now[0] != middle[0] && now[1] != middle[1];
    }));
    EXPECT_TRUE(logs.contains(
        "nahrávací proces zvuku systému skončil (byl ukončen signálem) — spouštím znovu"));
    EXPECT_EQ(b->warning(), std::nullopt);
}

TEST(capture_linux_streams, SupervisorGivesUpAfterTwelveRestartsAndSaysSoOnce) {
    Rig rig;
    rig.pactl.answer("info", R"({"default_source_name":"mic"})");  // microphone only
    auto b = backend(rig);
    auto timing = quick_timing();
    timing.retry_every = std::chrono::hours(1);
    b->set_supervisor_timing(timing);
    log::Capture logs;
    ASSERT_TRUE(b->open());
    rig.flag("die");
    ::kill(static_cast<pid_t>(rig.pids->get()[0]), SIGKILL);
    const std::string give_up =
        "Nahrávací proces opakovaně padá — zbytek schůzky může být neúplný. Zkus aplikaci "
        "restartovat.";
    ASSERT_TRUE(eventually([&] { return b->warning() == give_up; }, 60s));
    EXPECT_EQ(logs.count("nahrávací proces mikrofonu skončil"), 12u);
    // Until the stream is tried again nothing more is started or logged, while the supervisor
    // goes on with its device checks.
    wait_for_checks(rig, 3);
    EXPECT_EQ(logs.count(give_up), 1u);
    EXPECT_EQ(logs.count("nahrávací proces mikrofonu skončil"), 12u);
    EXPECT_EQ(b->warning(), give_up);
    // The next segment starts afresh.
    rig.unflag("die");
    ASSERT_TRUE(b->open());
    EXPECT_EQ(b->warning(), std::nullopt);
}

TEST(capture_linux_streams, FollowsAChangeOfTheDefaultSource) {
    Rig rig;
    auto b = backend(rig);
    log::Capture logs;
    ASSERT_TRUE(b->open());
    auto before = rig.pids->get();
    rig.pactl.answer("info", R"({"default_sink_name":"spk","default_source_name":"mic2"})");
    ASSERT_TRUE(eventually([&] { return rig.starts_with("--device=mic2 ") == 1; }, 15s));
    EXPECT_TRUE(logs.contains(
        "výchozí zvukové zařízení se změnilo (mikrofon true, výstup false) — přepínám na „Mic "
        "Two“ / „monitor „Speakers““"));
    ASSERT_TRUE(
        eventually([&] { return rig.pids->get().size() == 2 && rig.pids->get()[0] != before[0]; }));
    EXPECT_EQ(rig.pids->get()[1], before[1]);
    EXPECT_EQ(b->plan()->default_source, "mic2");
    EXPECT_FALSE(testing::process_exists(static_cast<pid_t>(before[0])));
}

TEST(capture_linux_streams, MicrophoneRecoveryKeepsTheSystemStreamsProblem) {
    Rig rig;
    auto b = backend(rig);
    ASSERT_TRUE(b->open());
    auto pids = rig.pids->get();
    ASSERT_EQ(pids.size(), 2u);

    // The tool vanishes: the system stream cannot be reopened.
    std::filesystem::rename(rig.tool_dir / "parec", rig.tool_dir / "parec.away");
    ::kill(static_cast<pid_t>(pids[1]), SIGKILL);
    ASSERT_TRUE(eventually([&] { return b->warning().has_value(); }));
    const std::string system_text =
        "Zvuk systému se po změně zařízení nepodařilo znovu otevřít (nelze spustit: " +
        (rig.tool_dir / "parec").string() +
        " (No such file or directory)) — ostatní účastníky teď neslyším.";
    EXPECT_EQ(b->warning(), system_text);
    EXPECT_EQ(rig.pids->get(), std::vector<std::uint32_t>{pids[0]});

    std::filesystem::rename(rig.tool_dir / "parec.away", rig.tool_dir / "parec");
    ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
    ASSERT_TRUE(eventually([&] {
        auto now = rig.pids->get();
        return now.size() >= 1 && now[0] != pids[0];
    }));
    if (rig.pids->get().size() == 1) {
        EXPECT_EQ(b->warning(), system_text);
    }
    // The empty system stream is tried again while the segment records, and clears its text.
    ASSERT_TRUE(eventually([&] { return rig.pids->get().size() == 2; }, 15s));
    EXPECT_EQ(b->warning(), std::nullopt);
}

// A fast pace: a crash loop is 3 restarts within `window`, retries every second.
SupervisorTiming fast_timing(std::chrono::milliseconds window) {
    SupervisorTiming t = quick_timing();
    t.restart_window = window;
    t.max_restarts = 3;
    t.retry_every = 1s;
    return t;
}

TEST(capture_linux_streams, DeathsSpreadWiderThanTheWindowNeverGiveUp) {
    Rig rig;
    auto b = backend(rig);
    b->set_supervisor_timing(fast_timing(500ms));
    log::Capture logs;
    ASSERT_TRUE(b->open());
    // Six deaths at least 300 ms apart: never three within 500 ms.
    for (int i = 0; i < 6; ++i) {
        auto before = rig.pids->get();
        ASSERT_EQ(before.size(), 2u);
        ::kill(static_cast<pid_t>(before[0]), SIGKILL);
        ASSERT_TRUE(eventually([&] {
            auto now = rig.pids->get();
            return now.size() == 2 && now[0] != before[0];
        }));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(logs.count("nahrávací proces mikrofonu skončil"), 6u);
    EXPECT_FALSE(logs.contains(kGiveUp));
    EXPECT_EQ(b->warning(), std::nullopt);
}

TEST(capture_linux_streams, AGivenUpCaptureComesBackWhenTheToolWorksAgain) {
    Rig rig;
    auto b = backend(rig);
    b->set_supervisor_timing(fast_timing(30s));
    log::Capture logs;
    ASSERT_TRUE(b->open());
    rig.flag("refuse");  // as while the sound server is away: every start ends at once
    for (auto pid : rig.pids->get())
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return b->warning() == kGiveUp; }));
    EXPECT_TRUE(logs.contains("capture: " + kGiveUp));
    // Retries keep failing while the tool dies; the text stays.
    ASSERT_TRUE(eventually(
        [&] { return logs.count("zkouším znovu spustit nahrávací proces mikrofonu") >= 2; }));
    EXPECT_EQ(b->warning(), kGiveUp);

    rig.unflag("refuse");
    ASSERT_TRUE(eventually([&] { return rig.pids->get().size() == 2 && !b->warning(); }, 10s))
        << b->warning().value_or("");
    // Running again: no more restarts.
    const auto pids = rig.pids->get();
    wait_for_checks(rig, 5);
    EXPECT_EQ(rig.pids->get(), pids);
    EXPECT_EQ(b->warning(), std::nullopt);
}

TEST(capture_linux_streams, MovedStreamsAreFoundFromTheServersSourceOutputs) {
    const auto plan = resolve_devices(PactlInfo{"pulseaudio", "16", "spk", "mic"},
                                      parse_pactl_sinks(kSinks), parse_pactl_sources(kSources));
    auto sources = parse_pactl_sources(kSources);
    sources.push_back(PactlSource{"spk.monitor", "Monitor", "spk", 2, 7, true});
    auto out = [](std::uint32_t pid, std::uint32_t source) {
        PactlSourceOutput o;
        o.process_id = pid;
        o.source = source;
        o.own = true;
        return o;
    };
    struct Case {
        const char* name;
        std::vector<PactlSourceOutput> outputs;
        bool mic, system;
    } cases[] = {
        {"both where planned", {out(10, 1), out(20, 7)}, false, false},
        {"system moved onto the microphone", {out(10, 1), out(20, 1)}, false, true},
        {"microphone moved to another source", {out(10, 2), out(20, 7)}, true, false},
        {"not connected yet", {}, false, false},
        {"someone else's stream", {out(99, 2)}, false, false},
        {"unknown source index", {out(20, 55)}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = find_moved_streams(plan, 10u, 20u, c.outputs, sources);
        EXPECT_EQ(m.mic, c.mic);
        EXPECT_EQ(m.system, c.system);
    }
    // Aliases and vanished devices are left to the server.
    auto aliases = resolve_devices(std::nullopt, {}, {});
    EXPECT_FALSE(find_moved_streams(aliases, 10u, 20u, {out(10, 2), out(20, 1)}, sources).mic);
    auto gone = parse_pactl_sources(kSources);
    gone.erase(gone.begin());  // "mic" is no longer listed
    EXPECT_FALSE(find_moved_streams(plan, 10u, 20u, {out(10, 2)}, gone).mic);
}

TEST(capture_linux_streams, SystemStreamMovedByTheServerIsReopenedOnTheMonitor) {
    Rig rig;
    rig.pactl.answer("list_sources",
                     std::string(kSources).substr(0, std::strlen(kSources) - 1) +
                         R"(,{"name":"spk.monitor","index":7,"monitor_source":"spk"}])");
    auto b = backend(rig);
    log::Capture logs;
    ASSERT_TRUE(b->open());
    const auto pids = rig.pids->get();
    ASSERT_EQ(pids.size(), 2u);
    // The server reports our system stream on the microphone.
    rig.pactl.answer("list_source-outputs",
                     fmt::format(R"([{{"source":1,"properties":{{"application.process.id":"{}",
                                    "kelvarin.capture":"1"}}}},
                                    {{"source":1,"properties":{{"application.process.id":"{}",
                                    "kelvarin.capture":"1"}}}}])",
                                 pids[0], pids[1]));
    ASSERT_TRUE(eventually([&] { return rig.starts_with("--device=spk.monitor ") == 2; }, 15s));
    EXPECT_TRUE(logs.contains(
        "zvukový server přesunul nahrávání zvuku systému jinam než na „spk.monitor“ — otevírám "
        "ho znovu"));
    EXPECT_EQ(rig.starts_with("--device=mic "), 1);
    ASSERT_TRUE(
        eventually([&] { return rig.pids->get().size() == 2 && rig.pids->get()[1] != pids[1]; }));
    EXPECT_EQ(rig.pids->get()[0], pids[0]);
}

TEST(capture_linux_streams, NewDefaultSourceReopensASystemStreamOnTheOldDefault) {
    // No microphone: the output's monitor is the default source, so both record it.
    Rig rig;
    rig.pactl.answer("info", R"({"default_sink_name":"spk","default_source_name":"spk.monitor"})");
    rig.pactl.answer("list_sources",
                     std::string(kSources).substr(0, std::strlen(kSources) - 1) +
                         R"(,{"name":"spk.monitor","index":7,"monitor_source":"spk"}])");
    auto b = backend(rig);
    log::Capture logs;
    ASSERT_TRUE(b->open());
    ASSERT_TRUE(eventually([&] { return rig.starts_with("--device=spk.monitor ") == 2; }));
    const auto pids = rig.pids->get();
    rig.pactl.answer("info", R"({"default_sink_name":"spk","default_source_name":"mic"})");
    ASSERT_TRUE(eventually([&] { return rig.starts_with("--device=spk.monitor ") == 3; }, 15s));
    EXPECT_TRUE(eventually([&] { return rig.starts_with("--device=mic ") == 1; }));
    ASSERT_TRUE(eventually([&] {
        auto now = rig.pids->get();
        return now.size() == 2 && now[0] != pids[0] && now[1] != pids[1];
    }));
    EXPECT_TRUE(logs.contains("výchozí zvukové zařízení se změnilo (mikrofon true, výstup false)"));
}

TEST(capture_linux_streams, WithServerEventsTheSupervisorAsksOnlyAfterAnEvent) {
    Rig rig;
    auto events = ServerEvents::start(rig.pactl.path(), quick_subscription());
    ASSERT_TRUE(eventually([&] { return events->live(); }));
    auto b = backend(rig, true, events);
    log::Capture logs;
    ASSERT_TRUE(b->open());
    const auto before = rig.pids->get();
    ASSERT_EQ(before.size(), 2u);
    const int info = rig.pactl.calls("info");

    // A stream event: where our streams are held is looked at, the defaults are not asked, nor
    // the sources, which nothing has happened to since the plan listed them.
    const int outputs = rig.pactl.calls("list_source-outputs");
    const int listed = rig.pactl.calls("list_sources");
    rig.pactl.event("Event 'change' on source-output #1");
    ASSERT_TRUE(eventually([&] { return rig.pactl.calls("list_source-outputs") > outputs; }));
    EXPECT_EQ(rig.pactl.calls("info"), info);
    EXPECT_EQ(rig.pactl.calls("list_sources"), listed);

    // A new default source that the lists know: one query, and the microphone moves to it.
    const int sinks = rig.pactl.calls("list_sinks");
    const int sources = rig.pactl.calls("list_sources");
    rig.pactl.answer("info", R"({"default_sink_name":"spk","default_source_name":"mic2"})");
    rig.pactl.event("Event 'change' on server #4294967295");
    ASSERT_TRUE(eventually([&] { return rig.starts_with("--device=mic2 ") == 1; }));
    ASSERT_TRUE(eventually([&] {
        auto now = rig.pids->get();
        return now.size() == 2 && now[0] != before[0];
    }));
    EXPECT_EQ(rig.pactl.calls("info"), info + 1);
    EXPECT_EQ(rig.pactl.calls("list_sinks"), sinks);
    EXPECT_EQ(rig.pactl.calls("list_sources"), sources);
    EXPECT_EQ(rig.pids->get()[1], before[1]);
    EXPECT_FALSE(testing::process_exists(static_cast<pid_t>(before[0])));
    EXPECT_TRUE(logs.contains("výchozí zvukové zařízení se změnilo (mikrofon true, výstup false)"));

    // One they do not know yet: its list is asked for as well, the other list is not.
    rig.pactl.answer("list_sources",
                     R"([{"name":"mic","index":1},{"name":"mic2","index":2},
                         {"name":"usb","description":"USB Mic","index":3}])");
    rig.pactl.answer("info", R"({"default_sink_name":"spk","default_source_name":"usb"})");
    rig.pactl.event("Event 'change' on server #4294967295");
    ASSERT_TRUE(eventually([&] { return rig.starts_with("--device=usb ") == 1; }));
    EXPECT_EQ(rig.pactl.calls("info"), info + 2);
    EXPECT_EQ(rig.pactl.calls("list_sources"), sources + 1);
    EXPECT_EQ(rig.pactl.calls("list_sinks"), sinks);
    EXPECT_TRUE(logs.contains("přepínám na „USB Mic“"));

    // The subscription ends: the supervisor asks at its own pace again until it is back.
    ::kill(*events->subscriber_pid(), SIGKILL);
    wait_for_checks(rig, 2);
}

// An open starts from the devices known since the last one, or since the back end asked in the
// background, until the subscription reports what could change them: a new default, a source
// that appeared or went, a card's profile. A sink's or a source's own changes (state, volume)
// come with every stream and ask nothing.
TEST(capture_linux_streams, OpensStartFromTheKnownDevicesUntilAnEventCouldChangeThem) {
    Rig rig;
    auto events = ServerEvents::start(rig.pactl.path(), quick_subscription());
    ASSERT_TRUE(eventually([&] { return events->live(); }));
    auto b = backend(rig, true, events);
    b->prepare();
    ASSERT_TRUE(eventually([&] { return b->devices_known(); }));
    constexpr Facilities kAll = ServerFacility::SourceOutput | ServerFacility::Source |
                                ServerFacility::Sink | ServerFacility::Card |
                                ServerFacility::Server | ServerFacility::SourceSet;
    struct Case {
        const char* event;
        bool asks;
    };
    const Case cases[] = {
        {nullptr, false},
        {"Event 'change' on sink #1", false},
        {"Event 'change' on source #1", false},
        {"Event 'new' on source-output #7", false},
        {"Event 'new' on source #5", true},
        {"Event 'change' on server #4294967295", true},
        {"Event 'change' on card #0", true},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event ? c.event : "no event");
        if (c.event) {
            const auto seen = events->version(kAll);
            rig.pactl.event(c.event);
            ASSERT_TRUE(eventually([&] { return !(events->version(kAll) == seen); }));
        }
        EXPECT_EQ(b->devices_known(), !c.asks);
        const int info = rig.pactl.calls("info");
        const int sinks = rig.pactl.calls("list_sinks");
        const int sources = rig.pactl.calls("list_sources");
        ASSERT_TRUE(b->open());
        EXPECT_EQ(rig.pactl.calls("info"), info + (c.asks ? 1 : 0));
        EXPECT_EQ(rig.pactl.calls("list_sinks"), sinks + (c.asks ? 1 : 0));
        EXPECT_EQ(rig.pactl.calls("list_sources"), sources + (c.asks ? 1 : 0));
        ASSERT_EQ(b->plan()->mic.source_name(), "mic");
        b->stop();
        EXPECT_TRUE(b->devices_known());
    }
}

TEST(capture_linux_streams, ANewDevicesChildFeedsOnlyOnceItDelivers) {
    audio::CaptureSources sources(*audio::SourceState::create(), std::nullopt);
    FeedGate gate;
    const auto old_id = gate.admit_now();
    const std::vector<float> block(480, 0.25f);
    gate.deliver(old_id, sources, StreamKind::Mic, block, 1);
    const auto pushed = sources.counters(audio::Source::Mic)->pushed;
    EXPECT_GT(pushed, 0u);

    const auto new_id = gate.admit_next();
    EXPECT_TRUE(gate.feeding(old_id));
    gate.deliver(old_id, sources, StreamKind::Mic, block, 1);  // the old one still feeds
    EXPECT_GT(sources.counters(audio::Source::Mic)->pushed, pushed);
    const int fds[] = {gate.switched().fd()};
    EXPECT_FALSE(wait_readable(fds, 0ms));

    gate.deliver(new_id, sources, StreamKind::Mic, block, 1);  // takes over
    EXPECT_TRUE(gate.feeding(new_id));
    EXPECT_TRUE(wait_readable(fds, 0ms));
    const auto after = sources.counters(audio::Source::Mic)->pushed;
    gate.deliver(old_id, sources, StreamKind::Mic, block, 1);  // dropped from now on
    EXPECT_EQ(sources.counters(audio::Source::Mic)->pushed, after);
    EXPECT_FALSE(gate.take_over(new_id, sources, StreamKind::Mic));
}

// Every period an hour long: only a wait that a stop ends at once lets these return.
TEST(capture_linux_streams, StopEndsTheSupervisorsWaitAtOnce) {
    SupervisorTiming slow;
    slow.tick = std::chrono::hours(1);
    slow.device_check_every = std::chrono::hours(1);
    slow.retry_every = std::chrono::hours(1);
    slow.safety_check = std::chrono::hours(1);
    slow.switch_deadline = std::chrono::hours(1);
    struct Case {
        const char* name;
        bool with_events;
        const char* failing;  // a device whose start fails, so its stream waits for a retry
    } cases[] = {
        {"both streams running, polling", false, nullptr},
        {"both streams running, with server events", true, nullptr},
        {"an empty system stream waiting for its retry", false, "fail-spk.monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.failing) rig.flag(c.failing);
        SharedServerEvents events;
        if (c.with_events) events = ServerEvents::start(rig.pactl.path(), quick_subscription());
        auto b = backend(rig, true, events);
        b->set_supervisor_timing(slow);
        ASSERT_TRUE(b->open());
        auto stopped = std::async(std::launch::async, [&] { b->stop(); });
        EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace kelvarin::capture
