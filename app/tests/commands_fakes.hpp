// Stand-ins for the commands' tests: a segment recorder and joiner that write small files and
// can be told to fail or to hold a close (a long join), and a reply that the test can wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/app/state.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin::app::testing {

// A private temporary directory, removed with everything in it.
using TempDir = ::kelvarin::testing::TempDir;

// PATH without any sound tool, for the time of a test.
class NoSoundTools {
  public:
    NoSoundTools() {
        const char* old = std::getenv("PATH");
        if (old) saved_ = old;
        ::setenv("PATH", dir_.path().c_str(), 1);
    }
    ~NoSoundTools() {
        if (saved_) {
            ::setenv("PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    NoSoundTools(const NoSoundTools&) = delete;
    NoSoundTools& operator=(const NoSoundTools&) = delete;

  private:
    TempDir dir_;
    std::optional<std::string> saved_;
};

// A gate a fake waits at until the test opens it.
class Gate {
  public:
    void close() {
        std::lock_guard l(mu_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard l(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Marks the arrival and waits for the gate.
    void pass() {
        std::unique_lock l(mu_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    bool wait_arrived(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, timeout, [&] { return arrived_ >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    int arrived_ = 0;
};

struct FakeScript {
    std::mutex mu;
    std::string extension = "ogg";
    std::optional<PlatformError> fail_start;
    std::optional<PlatformError> fail_close;
    std::optional<std::string> warning;
    // Levels by the number of the reading (0, 1, ...); default: -6 and -12 while open.
    std::function<Levels(int)> levels;
    int level_reads = 0;
    std::string content = "fake audio";  // what a closed segment holds
    Gate join_gate;                      // a join waits here
    std::vector<std::filesystem::path> started;
};

class FakeJoiner final : public SegmentJoiner {
  public:
    explicit FakeJoiner(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}
    std::string extension() const override {
        std::lock_guard l(s_->mu);
        return s_->extension;
    }
    PlatformResult<JoinResult> join(const std::vector<std::filesystem::path>& segments,
                                    const std::filesystem::path& out) const override {
        s_->join_gate.pass();
        if (segments.empty()) return std::unexpected(PlatformError::state(kNothingToJoin));
        std::filesystem::create_directories(out.parent_path());
        std::string all;
        for (const auto& seg : segments) {
            std::ifstream in(seg, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        std::ofstream(out, std::ios::binary) << all;
        return JoinResult{segments.size() * 1000, all.size()};
    }

  private:
    std::shared_ptr<FakeScript> s_;
};

class FakeSegmentRecorder final : public SegmentRecorder {
  public:
    explicit FakeSegmentRecorder(std::shared_ptr<FakeScript> s)
        : s_(std::move(s)), joiner_(std::make_shared<FakeJoiner>(s_)) {}
    PlatformResult<void> start_segment(const std::filesystem::path& path) override {
        if (open_) return std::unexpected(PlatformError::state(kSegmentAlreadyOpen));
        std::lock_guard l(s_->mu);
        if (s_->fail_start) return std::unexpected(*std::exchange(s_->fail_start, std::nullopt));
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "";
        s_->started.push_back(path);
        open_ = path;
        return {};
    }
    PlatformResult<void> close_segment() override {
        if (!open_) return std::unexpected(PlatformError::state(kNoOpenSegment));
        const std::filesystem::path path = *std::exchange(open_, std::nullopt);
        std::lock_guard l(s_->mu);
        if (s_->fail_close) return std::unexpected(*std::exchange(s_->fail_close, std::nullopt));
        std::ofstream(path, std::ios::binary) << s_->content;
        return {};
    }
    Levels levels() override {
        std::lock_guard l(s_->mu);
        const int n = s_->level_reads++;
        if (s_->levels) return s_->levels(n);
        return open_ ? Levels{-6.0f, -12.0f} : Levels{};
    }
    std::shared_ptr<const SegmentJoiner> joiner() const override { return joiner_; }
    std::optional<std::string> warning() override {
        std::lock_guard l(s_->mu);
        return s_->warning;
    }
    bool writer_failed() override { return false; }

  private:
    std::shared_ptr<FakeScript> s_;
    std::shared_ptr<const SegmentJoiner> joiner_;
    std::optional<std::filesystem::path> open_;
};

// What a page got back for one invocation.
struct Answered {
    bool ok = false;
    std::string text;  // the JSON value, or the bare error text
    bool operator==(const Answered&) const = default;
};

inline Answered ok(std::string json) {
    return {true, std::move(json)};
}
inline Answered err(std::string text) {
    return {false, std::move(text)};
}

inline std::ostream& operator<<(std::ostream& os, const Answered& a) {
    return os << (a.ok ? "ok " : "err ") << a.text;
}

// Shared between the reply handed to the dispatcher and the test, which waits for it.
class AnswerSlot {
  public:
    void set(Answered a) {
        {
            std::lock_guard l(mu_);
            ++count_;
            if (!answer_) answer_ = std::move(a);
        }
        cv_.notify_all();
    }
    std::optional<Answered> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, timeout, [&] { return answer_.has_value(); });
        return answer_;
    }
    std::optional<Answered> now() {
        std::lock_guard l(mu_);
        return answer_;
    }
    int count() {
        std::lock_guard l(mu_);
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Answered> answer_;
    int count_ = 0;
};

class SlotReply final : public shell::Reply {
  public:
    explicit SlotReply(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
    void ok(std::string json) override { slot_->set({true, std::move(json)}); }
    void err(std::string text) override { slot_->set({false, std::move(text)}); }

  private:
    std::shared_ptr<AnswerSlot> slot_;
};

// Dispatches one invocation from the main window, waits for its answer and then runs what the
// command posted to the GUI thread.
inline Answered run_command(App& app, ::kelvarin::testing::FakeShell& shell, std::string name,
                            std::string args = "{}",
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto slot = std::make_shared<AnswerSlot>();
    shell::Invocation inv{"main", std::move(name), std::move(args),
                          std::make_unique<SlotReply>(slot)};
    EXPECT_TRUE(dispatch(app, inv));
    EXPECT_TRUE(shell.wait_for([&] { return slot->now().has_value(); }, limit));
    shell.pump();
    return slot->now().value_or(err("no answer"));
}

}  // namespace kelvarin::app::testing
