// Crash-test helper: records with the WAV stand-in into a data directory and waits to be
// killed at a chosen point. Prints "ready <id>" once that point is reached.
//
//   kelvarin_crash_recorder <data-dir> first|open|paused
//     first:  segment 000 open, nothing closed yet
//     open:   segment 000 closed, segment 001 open
//     paused: segment 000 closed, the recording paused
//     stop:N: two segments recorded, then stopped; waits at the N-th file removal or rename
//             the stop makes (prints "done <id>" when the stop needs fewer)
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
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
// The stop's file steps, counted where the store, the joiner and the removal of the segments
// reach the C library: SQLite commits by deleting its journal, the joiner renames its file
// into place, the segments are unlinked one by one. Waiting before step N is a kill at N.
std::atomic<long> g_wait_at{0};
std::atomic<long> g_steps{0};
std::atomic<const char*> g_id{""};

void step() {
    const long wait_at = g_wait_at.load();
    if (wait_at == 0 || ++g_steps != wait_at) return;
    std::printf("ready %s\n", g_id.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(kGiveUpAfter);
    std::_Exit(3);
}

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int unlink(const char* path) {
    step();
    return next_symbol<int (*)(const char*)>("unlink")(path);
}
int unlinkat(int dir, const char* path, int flags) {
    step();
    return next_symbol<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
int rmdir(const char* path) {
    step();
    return next_symbol<int (*)(const char*)>("rmdir")(path);
}
int remove(const char* path) {
    step();
    return next_symbol<int (*)(const char*)>("remove")(path);
}
int rename(const char* from, const char* to) {
    step();
    return next_symbol<int (*)(const char*, const char*)>("rename")(from, to);
}
}

int main(int argc, char** argv) {
    using namespace kelvarin;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <data-dir> first|open|paused|stop:N\n", argv[0]);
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
    if (mode.starts_with("stop:")) {
        long n = 0;
        const auto digits = mode.substr(5);
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (auto r = rec.pause(); !r) return 1;
        if (auto r = rec.resume(); !r) return 1;
        std::this_thread::sleep_for(kSegmentTime);
        g_id = id->c_str();
        g_wait_at = n;
        auto row = rec.stop();
        g_wait_at = 0;
        if (!row) {
            std::fprintf(stderr, "%s\n", row.error().display().c_str());
            return 1;
        }
        std::printf("done %s\n", id->c_str());
        return 0;
    }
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
