// A data directory on a small tmpfs that fills up mid-recording: the tick notices the
// writer's failure, goes on in new segments, and once there is space again the recording
// continues; the queued file holds the audio from before and after.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/log.hpp"
#include "test_app.hpp"
#include "tick.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using namespace std::chrono_literals;
using kelvarin::testing::TestApp;

namespace {

// Two sine tones pushed in real time, like two capture children would.
class ToneBackend final : public audio::CaptureBackend {
  public:
    // The thread uses members of this object, so it must be joined before they are destroyed. A
    // std::thread destroyed while joinable would also terminate the program.
    ~ToneBackend() override { stop(); }
    PlatformResult<audio::OpenedStreams> open() override {
        auto sources = audio::CaptureSources::make(*audio::SourceState::create(),
                                                   *audio::SourceState::create());
        // Set before the thread starts, or the thread could find it false and end at once.
        running_ = true;
        // The thread keeps its own copy of sources, and the same object goes back to the recorder
        // below: one side pushes, the other reads.
        pusher_ = std::thread([this, sources] {
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t sent = 0;
            std::vector<float> block;
            while (running_) {
                // The number of frames is worked out from the time since the start, so sleeping
                // too long causes no lasting drift. After a stall of 100 ms, 4800 frames are due
                // and go out as four blocks of 1024 and one of 704.
                const auto due = static_cast<std::uint64_t>(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count() *
                    48000);
                while (sent < due) {
                    const std::uint64_t n = std::min<std::uint64_t>(due - sent, 1024);
                    block.clear();
                    for (std::uint64_t i = 0; i < n; ++i) {
                        // The phase comes from the running frame number, so the tone continues
                        // without a jump from one block to the next.
                        const auto v = static_cast<float>(
                            0.3 * std::sin(2 * std::numbers::pi * 440.0 *
                                           static_cast<double>(sent + i) / 48000));
                        // Interleaved stereo: each frame adds two equal samples, which is why push
                        // is given 2 channels.
                        block.insert(block.end(), {v, v});
                    }
                    sources->push(audio::Source::Mic, block, 2);
                    sources->push(audio::Source::System, block, 2);
                    sent += n;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        return audio::OpenedStreams{"tón", "test", std::string("tón"), std::nullopt, sources};
    }
    // May be called more than once, as the destructor calls it again: the joinable check skips a
    // thread that has already been joined or was never started.
    void stop() override {
        running_ = false;
        if (pusher_.joinable()) pusher_.join();
    }
    std::optional<std::string> warning() const override { return std::nullopt; }

  private:
    // Atomic because stop writes it on the caller's thread while the pusher reads it.
    std::atomic<bool> running_{false};
    std::thread pusher_;
};

struct Tmpfs {
    explicit Tmpfs(std::filesystem::path dir) : dir(std::move(dir)) {
        // The member needs this-> here: the parameter has the same name and has already been moved
        // from.
        std::filesystem::create_directories(this->dir);
        // Mounting needs rights that many environments do not give. A failure is only remembered,
        // and the test then skips itself.
        mounted = ::mount("tmpfs", this->dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    ~Tmpfs() {
        // A detached mount leaves the tree at once, even if a file in it is still open.
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    std::filesystem::path dir;
    bool mounted = false;
};

// Checks the condition before the time, so one that already holds succeeds whatever the limit, and
// one that becomes true during the last sleep is still seen.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(DiskFull, TheRecordingGoesOnInNewSegmentsOnceThereIsSpace) {
    const kelvarin::testing::TempDir root_dir{"kelvarin-diskfull"};
    const auto& root = root_dir.path();
    // Held by pointer so that it can be unmounted explicitly, after the app in the inner block is
    // gone and before the temporary folder is removed.
    auto fs = std::make_unique<Tmpfs>(root / "data");
    if (!fs->mounted) {
        GTEST_SKIP() << "no tmpfs mount allowed here";
    }
    {
        // The real recorder writes into the tmpfs and only the audio source is replaced, so the
        // write errors come from the file system itself.
        TestApp t({.make_recorder =
                       [] {
                           return std::make_unique<audio::OggOpusRecorder>(
                               std::make_unique<ToneBackend>(),
                               std::make_shared<const audio::OggOpusJoiner>());
                       },
                   .data_dir = fs->dir});
        log::Capture logs;
        std::atomic<bool> stop{false};
        LoopTiming timing = LoopTiming::real();
        // Returning false ends the tick loop. The sleep is not cut short, so stopping takes up to
        // one full wait.
        timing.wait = [&stop](std::chrono::milliseconds d, const Signal&) {
            if (stop) return false;
            std::this_thread::sleep_for(d);
            return !stop;
        };
        std::thread tick([&] { tick_loop(t.app, timing); });
        // Stopped and joined on every way out, also when an assertion ends the test early.
        struct Joined {
            std::atomic<bool>& stop;
            std::thread& thread;
            // Declared after the thread, so it runs before the thread's own destructor, which
            // would terminate the program if the thread were still joinable.
            ~Joined() {
                stop = true;
                if (thread.joinable()) thread.join();
            }
        } joined{stop, tick};

        auto id = start_recording_action(t.app, std::nullopt);
        ASSERT_TRUE(id) << id.error();
        std::this_thread::sleep_for(1200ms);

        // Fill the disk.
        const auto filler = fs->dir / "filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string chunk(64 * 1024, 'x');
            // Up to 64 chunks of 64 KiB make 4 MiB against a limit of 1 MiB, so the disk is
            // certain to fill; the loop stops once a write has failed.
            for (int i = 0; i < 64 && out; ++i)
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        EXPECT_TRUE(wait_until(
            [&] { return logs.contains("nahrávací vrstva ztratila otevřený segment"); }, 10s));
        EXPECT_TRUE(wait_until([&] { return t.state->status.get().problem; }, 10s));

        // Space again: the recording goes on by itself.
        std::filesystem::remove(filler);
        EXPECT_TRUE(wait_until(
            [&] {
                const auto s = t.state->status.get();
                return !s.problem && !s.problem_text && s.state == RecorderPhase::Recording;
            },
            10s));
        // The notification follows the status: waited for, not read right after the status.
        EXPECT_TRUE(wait_until(
            [&] {
                const auto n = t.shell.notifications();
                return !n.empty() && n.back().title == "Nahrávání pokračuje";
            },
            10s));
        const auto n = t.shell.notifications();
        // Only the first and the last are compared, since further notifications may come in
        // between.
        ASSERT_GE(n.size(), 2u);
        EXPECT_EQ(n.front().title, "Nahrávání se přerušilo");
        EXPECT_EQ(n.back().title, "Nahrávání pokračuje");
        std::this_thread::sleep_for(1500ms);
        // The tick is stopped before the recording, so it cannot act on the recorder while the
        // recording is being closed.
        stop = true;
        tick.join();

        auto row = stop_recording_action(t.app);
        ASSERT_TRUE(row) << row.error();
        EXPECT_EQ(row->state, RowState::Queued);
        ASSERT_TRUE(row->file_path);
        EXPECT_TRUE(std::filesystem::exists(*row->file_path));
        // About 1.2 s before the disk filled and 1.5 s after it emptied.
        ASSERT_TRUE(row->duration_ms);
        // The two sleeps give 2700 ms, so 400 ms may be lost. Audio from one side of the gap
        // alone, 1200 or 1500 ms, would not reach the limit.
        EXPECT_GE(*row->duration_ms, 2'300) << *row->duration_ms;
        t.shell.drain();
    }
    // The block above has destroyed the app, so its database and files are closed before the
    // unmount.
    fs.reset();
}
