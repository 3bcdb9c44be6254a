// What a crash costs: a recording on a real PulseAudio, under a load of the test's own, is
// killed with SIGKILL at a random moment; the segment file must then hold all but at most one
// Ogg page (240 ms), one frame (20 ms) and the jitter allowance of what was recorded until the
// kill, with a frame boundary's wait (20 ms) on top.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "child_fixtures.hpp"
#include "fidelity.hpp"
#include "kelvarin/testing/sound_peer.hpp"

extern char** environ;

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildEnv = "KELVARIN_CRASH_SEGMENT";
constexpr auto kMaxLoss = 240ms + 20ms + audio::kJitterAllowance + 20ms;

// The kill moments come from one seed, printed with every run; a run is replayed by giving
// its seed back in this variable.
constexpr const char* kSeedEnv = "KELVARIN_CRASH_SEED";

std::optional<std::uint32_t> kill_seed() {
    const char* given = std::getenv(kSeedEnv);
    if (!given || !*given) return std::random_device{}();
    const std::string_view text(given);
    std::uint32_t seed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seed;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The recording that gets killed: runs only in the child started below, records until it is
// killed, and notes on the monotonic clock when its segment started.
TEST(capture_linux_pulseaudio_crash_child, RecordsUntilKilled) {
    const char* segment = std::getenv(kChildEnv);
    if (!segment) GTEST_SKIP() << "started by LossPerKillStaysWithinTheBound only";
    SoundTools tools;
    tools.parec = "/usr/bin/parec";
    tools.pactl = "/usr/bin/pactl";
    auto backend = LinuxCapture::create(tools, std::make_shared<CapturePids>());
    ASSERT_TRUE(backend);
    (*backend)->set_supervisor_timing(testing::peer_timing());
    audio::OggOpusRecorder rec(std::move(*backend), std::make_shared<audio::OggOpusJoiner>());
    ASSERT_TRUE(rec.start_segment(segment));
    // The segment's time 0 is its first sample, captured once the streams have started: on a
    // loaded machine that may be a second after the open.
    std::optional<Clock::time_point> origin;
    ASSERT_TRUE(
        testing::eventually([&] { return (origin = rec.segment_start()).has_value(); }, 30s));
    const double started = std::chrono::duration<double>(origin->time_since_epoch()).count();
    {
        std::ofstream mark(std::string(segment) + ".tmp");
        mark << fmt::format("{:.6f}\n", started);
    }
    std::filesystem::rename(std::string(segment) + ".tmp", std::string(segment) + ".started");
    for (;;)
        std::this_thread::sleep_for(1s);
}

// Decoded length of a segment file that may end in the middle of a page.
double decoded_seconds(const std::filesystem::path& ogg) {
    auto d = testing::decode_opus(ogg);
    return static_cast<double>(d.left.size()) / testing::kFidelityRate;
}

TEST(capture_linux_pulseaudio_crash, LossPerKillStaysWithinTheBound) {
    testing::SoundPeer peer(testing::SoundPeer::Kind::PulseAudio);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    auto tone = peer.play("micsink", testing::kMicTone, 60);
    auto sys = peer.play("speakers", testing::kSystemTone, 60);
    testing::LoadGenerator load;
    const auto seed = kill_seed();
    ASSERT_TRUE(seed) << kSeedEnv << " is not a seed: " << std::getenv(kSeedEnv);
    std::printf("seed %u (replay with %s=%u)\n", *seed, kSeedEnv, *seed);
    std::mt19937 random(*seed);
    std::uniform_real_distribution<double> when(2.0, 7.0);

    std::vector<double> losses;
    for (int kill = 0; kill < 5; ++kill) {
        const auto segment = peer.dir() / fmt::format("seg-{:03}.ogg", kill);
        ::setenv(kChildEnv, segment.c_str(), 1);
        // The child gets a process group of its own, so that its capture processes go with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=capture_linux_pulseaudio_crash_child.*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, self.c_str(), nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        ::unsetenv(kChildEnv);
        ASSERT_EQ(rc, 0);

        const auto started_file = segment.string() + ".started";
        const bool started =
            testing::eventually([&] { return std::filesystem::exists(started_file); }, 30s);
        if (!started) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "the recording did not start";
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(when(random)));
        const double killed_at = monotonic_seconds();
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        double started_at = 0;
        std::ifstream(started_file) >> started_at;
        const double recorded = killed_at - started_at;
        const double kept = decoded_seconds(segment);
        losses.push_back(recorded - kept);
        testing::report_figures(
            fmt::format("kill {} after {:.3f} s: {:.3f} s in the file, {:.0f} ms lost (load "
                        "average {:.2f})",
                        kill, recorded, kept, (recorded - kept) * 1000, testing::load_average()));
        EXPECT_LE(recorded - kept, std::chrono::duration<double>(kMaxLoss).count())
            << "kill " << kill;
        EXPECT_GT(kept, 0.5) << "kill " << kill;
    }
}

}  // namespace
}  // namespace kelvarin::capture
