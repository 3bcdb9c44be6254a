// A recorder killed with SIGKILL mid-recording; the next start's recovery queues what it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "engine_fakes.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/store.hpp"
#include "kelvarin/core/wav.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin {
namespace {

using testing::TempDir;

constexpr auto kReadyTimeout = std::chrono::seconds(60);
const std::filesystem::path kTool =
    std::filesystem::path(KELVARIN_BINARY_DIR) / "core" / "kelvarin_crash_recorder";

struct ToolRun {
    std::string line;  // the first line it printed, without its line break
    int status = 0;
};

// Starts the tool and waits for its first line; a tool that printed "ready <id>" is killed,
// any other is waited for.
std::optional<ToolRun> run_tool_until_line(const std::filesystem::path& data_dir,
                                           const std::string& mode) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const std::string tool = kTool.string(), dir = data_dir.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(tool.c_str(), tool.c_str(), dir.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{out[0], POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const bool complete = line.find('\n') != std::string::npos;
    if (!complete || line.starts_with("ready ")) ::kill(pid, SIGKILL);
    ToolRun run;
    ::waitpid(pid, &run.status, 0);
    if (!complete) return std::nullopt;
    run.line = line.substr(0, line.find('\n'));
    return run;
}

// Starts the tool, waits for its "ready <id>" line and kills it. Returns the id.
std::optional<std::string> run_and_kill(const std::filesystem::path& data_dir, const char* mode) {
    auto run = run_tool_until_line(data_dir, mode);
    if (!run) return std::nullopt;
    EXPECT_TRUE(WIFSIGNALED(run->status) && WTERMSIG(run->status) == SIGKILL)
        << "status " << run->status;
    if (!run->line.starts_with("ready ")) return std::nullopt;
    return run->line.substr(6);
}

TEST(Crash, RecoveryQueuesWhatAKilledRecorderWrote) {
    ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built";
    struct KillPoint {
        const char* mode;
        bool queued;  // else failed for want of data
    };
    const KillPoint points[] = {
        {"open", true},    // segment 000 closed, 001 open: 001 was never written
        {"paused", true},  // segment 000 closed, nothing open
        {"first", false},  // nothing closed: no audio on disk at all
    };
    for (const auto& kp : points) {
        SCOPED_TRACE(kp.mode);
        TempDir dir;
        auto id = run_and_kill(dir.path(), kp.mode);
        ASSERT_TRUE(id) << "the tool never got ready";

        auto db = QueueDb::open(dir.path() / std::string(kDbFileName));
        ASSERT_TRUE(db) << db.error().display();
        EXPECT_EQ(get_recording(*db, *id).value().value().state, RowState::Recording);
        auto ids = recover_orphans(*db, dir.path(), WavJoiner());
        ASSERT_TRUE(ids) << ids.error().display();
        const auto row = get_recording(*db, *id).value().value();
        EXPECT_FALSE(std::filesystem::exists(segment_dir(dir.path(), *id)));
        if (!kp.queued) {
            EXPECT_TRUE(ids->empty());
            EXPECT_EQ(row.state, RowState::Failed);
            EXPECT_EQ(row.last_error, "přerušeno — žádná data");
            continue;
        }
        EXPECT_EQ(*ids, std::vector<std::string>{*id});
        EXPECT_EQ(row.state, RowState::Queued);
        EXPECT_EQ(row.title_hint, "crash test");
        ASSERT_TRUE(row.file_path);
        ASSERT_TRUE(std::filesystem::exists(*row.file_path));
        EXPECT_GT(row.duration_ms.value_or(0), 0);
        EXPECT_EQ(row.file_size,
                  static_cast<std::int64_t>(std::filesystem::file_size(*row.file_path)));

        if (!testing::tool_available("ffprobe")) continue;
        auto probe = testing::run_tool({"ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_name,sample_rate,channels:format=duration",
                                        "-of", "default=noprint_wrappers=1", *row.file_path});
        ASSERT_EQ(probe.status, 0) << probe.out;
        EXPECT_NE(probe.out.find("codec_name=pcm_s16le"), std::string::npos) << probe.out;
        EXPECT_NE(probe.out.find("sample_rate=16000"), std::string::npos) << probe.out;
        EXPECT_NE(probe.out.find("channels=2"), std::string::npos) << probe.out;
        const auto pos = probe.out.find("duration=");
        ASSERT_NE(pos, std::string::npos) << probe.out;
        const double secs = std::stod(probe.out.substr(pos + 9));
        EXPECT_NEAR(secs * 1000.0, static_cast<double>(*row.duration_ms), 1.0);
    }
}

// Killed before the first frame: the segment holds only its headers. The first start after
// records why and drops the segments; later starts have nothing left to join or to report.
TEST(Crash, SegmentsWithoutAudioAreGivenUpOnce) {
    ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built";
    TempDir dir;
    auto id = run_and_kill(dir.path(), "first");
    ASSERT_TRUE(id) << "the tool never got ready";
    auto db = QueueDb::open(dir.path() / std::string(kDbFileName)).value();
    auto journal = std::make_shared<testing::FakeJournal>();
    journal->fail_join = std::string(kNoAudioJoinText);
    const auto joiner = testing::journal_joiner(journal);
    // Headers only, in the joiner's own format.
    { std::ofstream(segment_dir(dir.path(), *id) / "seg-000.ogg") << "OggS"; }

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(fmt::format("start {}", start));
        log::Capture cap;
        auto ids = recover_orphans(db, dir.path(), joiner);
        ASSERT_TRUE(ids) << ids.error().display();
        EXPECT_TRUE(ids->empty());
        const auto row = get_recording(db, *id).value().value();
        EXPECT_EQ(row.state, RowState::Failed);
        EXPECT_EQ(row.last_error, kNoAudioJoinText);
        EXPECT_FALSE(std::filesystem::exists(segment_dir(dir.path(), *id)));
        EXPECT_EQ(journal->joins.size(), 1u);  // joined once, at the first start only
        EXPECT_EQ(cap.count(*id), start == 1 ? 1u : 0u);
    }
}

// A start killed before its row was written leaves an empty segment directory that nothing
// would ever claim: the next start removes it, and only it.
TEST(Crash, EmptySegmentDirectoryWithoutARowIsRemoved) {
    TempDir dir;
    auto db = QueueDb::open(dir.path() / std::string(kDbFileName)).value();
    const auto segments = dir.path() / "segments";
    const std::string orphan = "00000000-0000-4000-8000-000000000001";
    const std::string with_files = "00000000-0000-4000-8000-000000000002";
    const std::string owned = "00000000-0000-4000-8000-000000000003";
    std::filesystem::create_directories(segments / orphan);
    std::filesystem::create_directories(segments / with_files);
    { std::ofstream(segments / with_files / "notes.txt") << "keep"; }
    std::filesystem::create_directories(segments / owned);
    ASSERT_TRUE(insert_recording(db, {owned, 1, std::nullopt, 1}));
    ASSERT_EQ(mark_failed(db, owned, "přerušeno — žádná data"), Moved::Yes);
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::filesystem::create_symlink(dir.path() / "elsewhere", segments / "link");

    auto ids = recover_orphans(db, dir.path(), WavJoiner());
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_FALSE(std::filesystem::exists(segments / orphan));
    EXPECT_TRUE(std::filesystem::exists(segments / with_files / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(segments / owned));
    EXPECT_TRUE(std::filesystem::is_symlink(segments / "link"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// A stop killed at each of its file steps in turn (a second quit or a crash a few
// milliseconds into it): whichever step it reached, the next start ends with the row queued,
// its joined file in place and no segment directory left behind.
TEST(Crash, StopKilledAtAnyStepLeavesNoSegmentsBehind) {
    ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built";
    int points = 0;
    bool completed = false;
    for (int n = 1; n <= 64 && !completed; ++n) {
        SCOPED_TRACE(fmt::format("killed before step {}", n));
        TempDir dir;
        auto run = run_tool_until_line(dir.path(), fmt::format("stop:{}", n));
        ASSERT_TRUE(run) << "the tool printed nothing";
        std::string id;
        if (run->line.starts_with("done ")) {
            ASSERT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0);
            completed = true;
            id = run->line.substr(5);
        } else {
            ASSERT_TRUE(run->line.starts_with("ready ")) << run->line;
            ASSERT_TRUE(WIFSIGNALED(run->status) && WTERMSIG(run->status) == SIGKILL);
            id = run->line.substr(6);
            ++points;
        }

        auto db = QueueDb::open(dir.path() / std::string(kDbFileName));
        ASSERT_TRUE(db) << db.error().display();
        auto ids = recover_orphans(*db, dir.path(), WavJoiner());
        ASSERT_TRUE(ids) << ids.error().display();
        const auto row = get_recording(*db, id).value().value();
        EXPECT_EQ(row.state, RowState::Queued);
        ASSERT_TRUE(row.file_path);
        ASSERT_TRUE(std::filesystem::exists(*row.file_path));
        EXPECT_GT(row.duration_ms.value_or(0), 0);
        EXPECT_EQ(row.file_size,
                  static_cast<std::int64_t>(std::filesystem::file_size(*row.file_path)));
        EXPECT_FALSE(std::filesystem::exists(segment_dir(dir.path(), id)));
        std::vector<std::string> joined;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() / "recordings"))
            joined.push_back(e.path().filename().string());
        EXPECT_EQ(joined, std::vector<std::string>{id + ".wav"});
    }
    EXPECT_TRUE(completed) << "the stop never finished";
    // The journal commits of the two updates, the two segment files and their directory at the
    // least.
    EXPECT_GE(points, 5);
}

}  // namespace
}  // namespace kelvarin
