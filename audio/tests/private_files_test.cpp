// Every directory and file that a recording leaves in the data directory is private to the
// user, on the stand-in path and on the Ogg/Opus path alike, whatever the umask.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/recorder.hpp"
#include "kelvarin/core/store.hpp"
#include "kelvarin/core/wav.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace test;

// Streams that deliver nothing: the writer fills its frames with silence.
class SilentBackend final : public CaptureBackend {
  public:
    PlatformResult<OpenedStreams> open() override {
        return OpenedStreams{"ticho", "test", std::nullopt, std::nullopt,
                             CaptureSources::make(*SourceState::create(), std::nullopt)};
    }
    void stop() override {}
    std::optional<std::string> warning() const override { return std::nullopt; }
};

class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

// Every entry below `root` whose mode is not 0700 (directories) or 0600 (files), with its mode.
std::vector<std::string> open_entries(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            found.push_back(e.path().string() + " is neither file nor directory");
        } else if ((st.st_mode & 07777) != want) {
            found.push_back(fmt::format("{} {:o}", e.path().string(), st.st_mode & 07777));
        }
    }
    return found;
}

std::size_t entries(const fs::path& root) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root))
        ++n;
    return n;
}

TEST(RecordingFiles, ArePrivateOnEveryRecorderPath) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<SegmentRecorder>()> make;
    };
    const Case cases[] = {
        {"WAV stand-in", [] { return std::make_unique<WavTestRecorder>(); }},
        {"Ogg/Opus",
         [] {
             return std::make_unique<OggOpusRecorder>(std::make_unique<SilentBackend>(),
                                                      std::make_shared<OggOpusJoiner>());
         }},
    };
    const ScopedUmask umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;  // as the start-up makes it: private, and nothing inside yet
        TempDir store_dir;
        auto db = QueueDb::open(store_dir / "queue.sqlite3");
        ASSERT_TRUE(db.has_value());
        kelvarin::Recorder rec(data.path(), *db, c.make(), EventSink());

        auto id = rec.start(std::nullopt);
        ASSERT_TRUE(id.has_value()) << id.error().display();
        ASSERT_TRUE(rec.pause().has_value());
        // The segment directory and the first segment, while the recording runs.
        EXPECT_EQ(open_entries(data.path()), std::vector<std::string>{});
        EXPECT_EQ(entries(data.path()), 3u);
        ASSERT_TRUE(rec.resume().has_value());

        auto row = rec.stop();
        ASSERT_TRUE(row.has_value()) << row.error().display();
        ASSERT_TRUE(row->file_path.has_value());
        EXPECT_TRUE(fs::is_regular_file(*row->file_path));
        EXPECT_EQ(fs::path(*row->file_path).parent_path(), data / "recordings");
        EXPECT_EQ(open_entries(data.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kelvarin::audio
