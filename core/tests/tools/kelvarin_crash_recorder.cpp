// Crash-test helper: records with the WAV stand-in into a data directory and waits to be
// killed at a chosen point. Prints "ready <id>" once that point is reached.
//
//   kelvarin_crash_recorder <data-dir> first|open|paused
//     first:  segment 000 open, nothing closed yet
//     open:   segment 000 closed, segment 001 open
//     paused: segment 000 closed, the recording paused
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "kelvarin/core/recorder.hpp"
#include "kelvarin/core/store.hpp"
#include "kelvarin/core/wav.hpp"

namespace {
constexpr auto kSegmentTime = std::chrono::milliseconds(150);
// Never outlive a test that forgot us.
constexpr auto kGiveUpAfter = std::chrono::seconds(120);
}  // namespace

int main(int argc, char** argv) {
    using namespace kelvarin;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <data-dir> first|open|paused\n", argv[0]);
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    const std::string_view mode = argv[2];
    auto db = QueueDb::open(data_dir / std::string(kDbFileName));
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        return 1;
    }
    Recorder rec(data_dir, *db, std::make_unique<WavTestRecorder>(), EventSink());
    auto id = rec.start("crash test");
    if (!id) {
        std::fprintf(stderr, "%s\n", id.error().display().c_str());
        return 1;
    }
    std::this_thread::sleep_for(kSegmentTime);
    if (mode != "first") {
        if (auto r = rec.pause(); !r) return 1;
        if (mode == "open") {
            if (auto r = rec.resume(); !r) return 1;
            std::this_thread::sleep_for(kSegmentTime);
        }
    }
    std::printf("ready %s\n", id->c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(kGiveUpAfter);
    return 3;
}
