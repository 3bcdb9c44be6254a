#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <spdlog/logger.h>

#include "logging.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;

TEST(LogEnv, LevelNamesInAnyCaseElseAComplaint) {
    const std::pair<const char*, EnvLevel> cases[] = {
        {" Debug ", {log::Level::Debug, std::nullopt}},
        {"TRACE", {log::Level::Trace, std::nullopt}},
        {"off", {log::Level::Off, std::nullopt}},
        {"\u00a0warn\n", {log::Level::Warn, std::nullopt}},
        {"verbose",
         {log::Level::Info, "KELVARIN_LOG=verbose nerozumím, používám výchozí úroveň\n"}},
        {"", {log::Level::Info, "KELVARIN_LOG= nerozumím, používám výchozí úroveň\n"}},
        {" info x",
         {log::Level::Info, "KELVARIN_LOG= info x nerozumím, používám výchozí úroveň\n"}},
        // Not UTF-8: as if unset.
        {"\xff\xfe", {log::Level::Info, std::nullopt}},
    };
    for (const auto& [raw, want] : cases)
        EXPECT_EQ(parse_log_env(raw), want) << raw;
    EXPECT_EQ(parse_log_env(nullptr), (EnvLevel{log::Level::Info, std::nullopt}));
}

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string stamp(int seconds_after) {
    const std::time_t t = 1'800'000'000 + seconds_after;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

}  // namespace

TEST(RotatingLog, KeepsTheActiveFileAndTheNewestThreeRotatedOnes) {
    const kelvarin::testing::TempDir dir_dir;
    const auto& dir = dir_dir.path();
    // One rotation per second of the fake clock; the first two share a second, so the older
    // of them carries no number and must still be pruned first.
    auto t = std::chrono::system_clock::from_time_t(1'800'000'000);
    int calls = 0;
    auto sink = std::make_shared<RotatingFileSink>(dir / "Kelvarin Recorder.log", 100, 3, [&] {
        ++calls;
        return t + std::chrono::seconds(calls == 2 ? 1 : calls);
    });
    auto logger = std::make_shared<spdlog::logger>("rot", sink);
    logger->set_pattern("%v");
    for (int i = 0; i < 7; ++i)
        logger->info(std::string(60, static_cast<char>('a' + i)));
    logger->flush();
    const auto names = names_in(dir);
    ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
    // '.' sorts before '_': the active file first, then the rotated ones oldest first.
    EXPECT_EQ(names.front(), "Kelvarin Recorder.log");
    EXPECT_EQ(names[1], "Kelvarin Recorder_" + stamp(4) + ".log");
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(names[i].starts_with("Kelvarin Recorder_20")) << names[i];
        EXPECT_TRUE(names[i].ends_with(".log")) << names[i];
    }
    // The newest lines survive: the active file holds the last line, the oldest kept rotated
    // file the fourth.
    std::ifstream active(dir / "Kelvarin Recorder.log");
    std::string line;
    std::getline(active, line);
    EXPECT_EQ(line, std::string(60, 'g'));
    std::ifstream oldest(dir / names[1]);
    std::getline(oldest, line);
    EXPECT_EQ(line, std::string(60, 'd'));
    for (const auto& n : names) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / n).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    }
}

TEST(RotatingLog, AnExistingFileIsMadePrivateAndAppendedTo) {
    const kelvarin::testing::TempDir dir_dir;
    const auto& dir = dir_dir.path();
    const auto file = dir / "kelvarin-recorder.log";
    std::ofstream(file) << "old\n";
    ::chmod(file.c_str(), 0644);
    {
        auto sink = std::make_shared<RotatingFileSink>(file);
        auto logger = std::make_shared<spdlog::logger>("app", sink);
        logger->set_pattern("%v");
        logger->info("new");
    }
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "old\nnew\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
