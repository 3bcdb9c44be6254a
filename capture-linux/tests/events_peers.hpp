// The server-event subscription against a real sound server, one table for PulseAudio and for
// PipeWire: each case changes the server and waits for the cached answers to follow. The
// periods the supervisor and the watch would otherwise ask at are made an hour long, so only
// the events can make an answer change.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_fixtures.hpp"
#include "events.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/sound_peer.hpp"
#include "micwatch.hpp"

namespace kelvarin::capture::testing {

inline const std::filesystem::path kRealPactl = "/usr/bin/pactl";

inline SoundTools peer_tools(SoundPeer::Kind kind) {
    SoundTools t;
    if (kind == SoundPeer::Kind::PulseAudio) {
        t.parec = "/usr/bin/parec";
    } else {
        t.pw_record = "/usr/bin/pw-record";
    }
    t.pactl = kRealPactl;
    return t;
}

inline SupervisorTiming events_only_timing() {
    SupervisorTiming t = peer_timing();
    t.device_check_every = std::chrono::hours(1);
    t.safety_check = std::chrono::hours(1);
    return t;
}

// A recording stream as a browser opens it (the names Chromium gives its microphone stream).
inline PipedChild browser_stream(const std::string& source) {
    auto child = spawn_piped("/usr/bin/parec",
                             {"--device=" + source, "--property=application.name=Chromium input",
                              "--property=application.process.binary=chromium"});
    EXPECT_TRUE(child) << (child ? "" : child.error().display());
    return child ? std::move(*child) : PipedChild{};
}

inline bool has_browser(const MicUsers& u) {
    return std::find(u.names.begin(), u.names.end(), "chromium") != u.names.end();
}

// Waits for an event of these kinds, then one answer of the watch must already show `want`:
// the detector, which asks every 2 s, sees the change at its next poll.
inline void expect_next_answer(ServerEvents& events, Facilities kinds, ServerEvents::Version before,
                               PactlMicWatch& watch, bool want) {
    ASSERT_TRUE(eventually([&] { return events.version(kinds) != before; }, 20s));
    // A burst of events: the answer follows the last of them.
    ASSERT_TRUE(eventually([&] { return has_browser(watch.users()) == want; }, 20s));
}

inline void run_subscription_table(SoundPeer& peer, SoundPeer::Kind kind) {
    using namespace std::chrono_literals;
    auto events = ServerEvents::start(kRealPactl);
    ASSERT_TRUE(eventually([&] { return events->live(); }, 20s));
    auto pids = std::make_shared<CapturePids>();
    PactlMicWatch watch(kRealPactl, pids, events);
    EXPECT_FALSE(has_browser(watch.users()));

    auto made = LinuxCapture::create(peer_tools(kind), pids, events);
    ASSERT_TRUE(made);
    LinuxCapture* backend = made->get();
    backend->set_supervisor_timing(events_only_timing());
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());
    auto started = rec.start_segment(peer.dir() / "seg" / "seg-000.ogg");
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_FALSE(has_browser(watch.users()));  // our own streams are not users

    {
        SCOPED_TRACE("a browser's recording stream appears and leaves");
        const auto streams = events->version(mask_of(ServerFacility::SourceOutput));
        auto browser = browser_stream("mic");
        expect_next_answer(*events, mask_of(ServerFacility::SourceOutput), streams, watch, true);
        const auto again = events->version(mask_of(ServerFacility::SourceOutput));
        browser.process.kill();
        (void)browser.process.wait();
        expect_next_answer(*events, mask_of(ServerFacility::SourceOutput), again, watch, false);
    }
    {
        SCOPED_TRACE("a source is plugged in and becomes the default");
        peer.pactl({"load-module", "module-null-sink", "sink_name=usbsink",
                    "sink_properties=device.description=UsbSink"});
        peer.pactl({"load-module", "module-remap-source", "source_name=usbmic",
                    "master=usbsink.monitor", "source_properties=device.description=UsbMic"});
        ASSERT_TRUE(eventually(
            [&] {
                auto s = pactl_list_sources(kRealPactl);
                return s && std::any_of(s->begin(), s->end(),
                                        [](const PactlSource& x) { return x.name == "usbmic"; });
            },
            20s));
        const auto before = pids->get();
        const auto t0 = std::chrono::steady_clock::now();
        peer.pactl({"set-default-source", "usbmic"});
        ASSERT_TRUE(eventually(
            [&] {
                auto plan = backend->plan();
                return plan && plan->default_source == "usbmic";
            },
            20s));
        const auto planned = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(eventually(
            [&] {
                auto plan = backend->plan();
                auto now = pids->get();
                return plan && plan->default_source == "usbmic" && now.size() == 2 &&
                       now[0] != before[0];
            },
            20s));
        const auto took = std::chrono::steady_clock::now() - t0;
        auto ms = [](auto d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // For the record: the new plan follows the event; the new child takes over with its
        // first samples.
        std::cout << "new default source planned after " << ms(planned)
                  << " ms, its capture feeding after " << ms(took) << " ms\n";
        // The system stream stays on the output's monitor.
        EXPECT_EQ(pids->get()[1], before[1]);
        EXPECT_EQ(backend->plan()->system->source_name(), "speakers.monitor");
    }
    {
        SCOPED_TRACE("the subscriber is killed and started again");
        const auto starts = events->starts();
        auto pid = events->subscriber_pid();
        ASSERT_TRUE(pid);
        ::kill(*pid, SIGKILL);
        // While it is away the watch asks the server itself; nothing is missed.
        auto browser = browser_stream("mic");
        ASSERT_TRUE(eventually([&] { return has_browser(watch.users()); }, 20s));
        ASSERT_TRUE(eventually([&] { return events->starts() > starts && events->live(); }, 20s));
        const auto streams = events->version(mask_of(ServerFacility::SourceOutput));
        browser.process.kill();
        (void)browser.process.wait();
        expect_next_answer(*events, mask_of(ServerFacility::SourceOutput), streams, watch, false);
    }
    {
        SCOPED_TRACE("the sound server restarts");
        const auto starts = events->starts();
        const auto epoch = events->version(mask_of(ServerFacility::Server)).epoch;
        ASSERT_TRUE(peer.restart()) << peer.start_error();
        ASSERT_TRUE(eventually(
            [&] {
                return events->starts() > starts && events->live() &&
                       events->version(mask_of(ServerFacility::Server)).epoch != epoch;
            },
            30s));
        const auto streams = events->version(mask_of(ServerFacility::SourceOutput));
        auto browser = browser_stream("mic");
        expect_next_answer(*events, mask_of(ServerFacility::SourceOutput), streams, watch, true);
    }
    (void)rec.close_segment();
}

// A pactl that notes each of its command lines in calls.log beside it, then runs the real one.
class CountingPactl {
  public:
    explicit CountingPactl(const std::filesystem::path& dir) : dir_(dir) {
        write_script(dir_ / "pactl",
                     "echo \"$*\" >> \"$(dirname \"$0\")/calls.log\"\nexec /usr/bin/pactl \"$@\"");
    }
    std::filesystem::path path() const { return dir_ / "pactl"; }
    // Runs by command line ("--format=json info", "subscribe").
    std::map<std::string, int> counts() const {
        std::map<std::string, int> n;
        std::ifstream f(dir_ / "calls.log");
        std::string line;
        while (std::getline(f, line))
            ++n[line];
        return n;
    }

  private:
    std::filesystem::path dir_;
};

inline int queries_between(const std::map<std::string, int>& before,
                           const std::map<std::string, int>& after) {
    int n = 0;
    for (const auto& [line, count] : after) {
        if (line == "subscribe") continue;
        auto it = before.find(line);
        n += count - (it == before.end() ? 0 : it->second);
    }
    return n;
}

inline double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The detection worker's questions: the microphone watch every 2 s.
class DetectionPolls {
  public:
    explicit DetectionPolls(PactlMicWatch& watch)
        : thread_([this, &watch](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              while (!stop.stop_requested()) {
                  lock.unlock();
                  (void)watch.users();
                  lock.lock();
                  wake_.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
              }
          }) {}

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

// While recording, with a browser on the microphone and detection asking every 2 s: the
// sound server's queries of a quiet spell, then of 20 volume changes a second of the
// microphone, the output and the browser's stream. A flood may cost at most one query a second
// beyond the quiet rate for each cached answer its events can change (a device's volume changes
// none), whatever the machine's load: a slower machine only asks less often.
inline void run_flood_cases(SoundPeer& peer, SoundPeer::Kind kind) {
    using namespace std::chrono_literals;
    constexpr auto kSpell = 10s;  // 200 changes: a query per change is far past any bound
    constexpr int kPerSecond = 20;
    CountingPactl counted(peer.dir() / "counted");
    auto events = ServerEvents::start(counted.path());
    ASSERT_TRUE(eventually([&] { return events->live(); }, 20s));
    auto pids = std::make_shared<CapturePids>();
    PactlMicWatch watch(counted.path(), pids, events);
    SoundTools tools = peer_tools(kind);
    tools.pactl = counted.path();
    auto made = LinuxCapture::create(tools, pids, events);
    ASSERT_TRUE(made);
    made->get()->set_supervisor_timing(peer_timing());
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());
    auto started = rec.start_segment(peer.dir() / "seg" / "seg-000.ogg");
    ASSERT_TRUE(started) << started.error().display();
    auto browser = browser_stream("mic");
    ASSERT_TRUE(eventually([&] { return has_browser(watch.users()); }, 20s));
    DetectionPolls detection(watch);

    // The browser's stream, whose volume is a change of the recording streams.
    std::string browser_index;
    {
        auto listed = nlohmann::json::parse(
            run_ok("/usr/bin/pactl", {"--format=json", "list", "source-outputs"}));
        for (const auto& o : listed) {
            if (o["properties"].value("application.name", "") == "Chromium input")
                browser_index = std::to_string(o["index"].get<int>());
        }
    }
    ASSERT_FALSE(browser_index.empty());
    struct Spell {
        const char* name;
        std::vector<std::string> command;  // the change made kPerSecond times a second
        int answers;                       // how many cached answers it can change
    } spells[] = {
        {"quiet", {}, 0},
        {"microphone volume", {"set-source-volume", "mic"}, 0},
        {"output volume", {"set-sink-volume", "speakers"}, 0},
        // The watch's list of streams and the supervisor's look at where ours are held.
        {"browser stream volume", {"set-source-output-volume", browser_index}, 2},
    };
    std::optional<int> quiet;
    double quiet_wall = 0;
    for (const auto& spell : spells) {
        SCOPED_TRACE(spell.name);
        const auto before = counted.counts();
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        if (spell.command.empty()) {
            std::this_thread::sleep_for(kSpell);
        } else {
            const int steps = static_cast<int>(kSpell / 1s) * kPerSecond;
            for (int i = 0; i < steps; ++i) {
                std::this_thread::sleep_until(t0 + i * (1000ms / kPerSecond));
                auto args = spell.command;
                args.push_back(std::to_string(40 + i % 20) + "%");
                run_ok("/usr/bin/pactl", args);
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int runs = queries_between(before, counted.counts());
        // For the record: the runs and the whole process's CPU (the recording included).
        report_figures(fmt::format("{}: {} pactl runs in {:.1f} s, CPU {:.1f} % of a core",
                                   spell.name, runs, wall,
                                   100.0 * (process_cpu_seconds() - cpu0) / wall));
        if (!quiet) {
            quiet = runs;
            quiet_wall = wall;
            continue;
        }
        // A spell planned for 10 s stretches on a busy machine, and the safety queries keep their
        // pace by time: the quiet count is scaled by the time this spell really took. The slack
        // holds the safety queries that may fall into a spell.
        const double quiet_here = *quiet * wall / quiet_wall;
        EXPECT_LE(runs, std::ceil(quiet_here) + spell.answers * std::ceil(wall) + 4)
            << "quiet: " << *quiet << " runs in " << quiet_wall << " s";
    }
    browser.process.kill();
    (void)browser.process.wait();
    (void)rec.close_segment();
}

// A pactl whose subscription writes the real server's events and, while the file "flood"
// stands beside it, 1000 `Event 'change' on server` lines a second among them. Each command
// line is noted in calls.log, as by `CountingPactl`.
class FloodingPactl {
  public:
    explicit FloodingPactl(const std::filesystem::path& dir) : counted_(dir), dir_(dir) {
        write_file(dir_ / "subscribe.py", R"(import ctypes, os, subprocess, sys, time
libc = ctypes.CDLL(None)
# The real subscriber goes with this one.
real = subprocess.Popen(["/usr/bin/pactl", "subscribe"],
                        preexec_fn=lambda: libc.prctl(1, 9))
flag = os.path.join(os.path.dirname(sys.argv[0]), "flood")
line = "Event 'change' on server #4294967295\n"
t = time.monotonic()
while real.poll() is None:
    if os.path.exists(flag):
        os.write(1, (line * 10).encode())
    t += 0.01
    time.sleep(max(0, t - time.monotonic()))
)");
        write_script(dir_ / "pactl",
                     "d=$(dirname \"$0\")\necho \"$*\" >> \"$d/calls.log\"\n"
                     "[ \"$1\" = subscribe ] && exec /usr/bin/python3 \"$d/subscribe.py\"\n"
                     "exec /usr/bin/pactl \"$@\"");
    }
    std::filesystem::path path() const { return dir_ / "pactl"; }
    std::map<std::string, int> counts() const { return counted_.counts(); }
    void flood(bool on) const {
        if (on) {
            write_file(dir_ / "flood", "");
        } else {
            std::filesystem::remove(dir_ / "flood");
        }
    }

  private:
    CountingPactl counted_;
    std::filesystem::path dir_;
};

// Asks the watch every 2 s, as the detection does, and notes when it first names the browser.
class BrowserNotice {
  public:
    using Clock = std::chrono::steady_clock;
    explicit BrowserNotice(PactlMicWatch& watch)
        : thread_([this, &watch](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              while (!stop.stop_requested()) {
                  lock.unlock();
                  const bool seen = has_browser(watch.users());
                  lock.lock();
                  if (seen && !seen_at_) seen_at_ = Clock::now();
                  if (!seen) seen_at_.reset();
                  wake_.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
              }
          }) {}
    std::optional<Clock::time_point> seen_at() const {
        std::lock_guard lock(mutex_);
        return seen_at_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<Clock::time_point> seen_at_;
    std::jthread thread_;
};

// The attack: while the subscription writes 1000 server changes a second, a browser takes the
// microphone. A quiet spell first, then the flood, the same steps in each: the browser comes
// 3 s into the spell, and the spell lasts until the watch has named it and 10 s at least.
inline void run_flood_attack(SoundPeer::Kind kind) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    SoundPeer peer(kind);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    FloodingPactl pactl(peer.dir() / "flooding");
    auto events = ServerEvents::start(pactl.path());
    ASSERT_TRUE(eventually([&] { return events->live(); }, 20s));
    PactlMicWatch watch(pactl.path(), std::make_shared<CapturePids>(), events);
    BrowserNotice notice(watch);
    struct Spell {
        double wall_s = 0, noticed_s = 0;
        int queries = 0;
    };
    auto spell = [&](bool flood) {
        Spell r;
        if (flood) {
            pactl.flood(true);
            const auto read = events->bytes_read();
            EXPECT_TRUE(eventually([&] { return events->bytes_read() >= read + 30000; }, 20s));
        }
        const auto before = pactl.counts();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(3s);
        auto browser = browser_stream("mic");
        const auto taken = Clock::now();
        EXPECT_TRUE(eventually([&] { return notice.seen_at().has_value(); }, 60s));
        if (auto at = notice.seen_at())
            r.noticed_s = std::chrono::duration<double>(*at - taken).count();
        std::this_thread::sleep_until(std::max(Clock::now(), t0 + 10s));
        r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
        r.queries = queries_between(before, pactl.counts());
        browser.process.kill();
        (void)browser.process.wait();
        pactl.flood(false);
        EXPECT_TRUE(eventually([&] { return !notice.seen_at().has_value(); }, 60s));
        report_figures(fmt::format(
            "{}: browser named {:.2f} s after it took the microphone; {} pactl runs in {:.1f} s",
            flood ? "flood" : "quiet", r.noticed_s, r.queries, r.wall_s));
        return r;
    };
    const auto starts = events->starts();
    const Spell quiet = spell(false);
    const Spell flood = spell(true);
    // The flood neither stopped the subscription nor hid the browser's stream: its event made
    // the watch ask, long before the safety query would have.
    EXPECT_EQ(events->starts(), starts);
    EXPECT_LT(flood.noticed_s, std::chrono::duration<double>(kSafetyQuery).count());
    EXPECT_LE(flood.noticed_s, quiet.noticed_s + 2.5);
    // Nor made it ask more than a quiet spell of its length would, beyond the browser's own.
    EXPECT_LE(flood.queries, quiet.queries * flood.wall_s / quiet.wall_s + 3);
}

}  // namespace kelvarin::capture::testing
