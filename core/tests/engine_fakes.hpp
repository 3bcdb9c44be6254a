// Scriptable stand-ins for the segment recorder and joiner, with a shared journal that the test
// keeps after handing the recorder to the controller.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvarin/core/events.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/testing/concat_joiner.hpp"

namespace kelvarin::testing {

struct FakeJournal {
    std::vector<std::filesystem::path> started;
    int closes = 0;
    // Set by the test: the next call of that kind fails with this text.
    std::optional<std::string> fail_next_start;
    std::optional<std::string> fail_next_close;
    std::optional<std::string> fail_join;
    std::vector<std::vector<std::filesystem::path>> joins;
};

// The shared joiner over a journal: every join is noted, and fails with `fail_join` when set.
inline ConcatJoiner journal_joiner(std::shared_ptr<FakeJournal> j) {
    return ConcatJoiner([j](const std::vector<std::filesystem::path>& segments) {
        j->joins.push_back(segments);
        return j->fail_join;
    });
}

// Each segment is a small text file holding its own name; a failed close loses the file, as
// a real writer that could not finish it would.
class FakeSegmentRecorder final : public SegmentRecorder {
  public:
    explicit FakeSegmentRecorder(std::shared_ptr<FakeJournal> j) : j_(std::move(j)) {}
    PlatformResult<void> start_segment(const std::filesystem::path& path) override {
        if (open_) return std::unexpected(PlatformError::state(kSegmentAlreadyOpen));
        if (auto f = std::exchange(j_->fail_next_start, std::nullopt)) {
            return std::unexpected(PlatformError::state(*f));
        }
        j_->started.push_back(path);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << path.filename().string() << ";";
        open_ = path;
        return {};
    }
    PlatformResult<void> close_segment() override {
        auto open = std::exchange(open_, std::nullopt);
        if (!open) return std::unexpected(PlatformError::state(kNoOpenSegment));
        ++j_->closes;
        if (auto f = std::exchange(j_->fail_next_close, std::nullopt)) {
            std::filesystem::remove(*open);
            return std::unexpected(PlatformError::state(*f));
        }
        return {};
    }
    Levels levels() override { return open_ ? Levels{-6.0f, -12.0f} : Levels{}; }
    std::shared_ptr<const SegmentJoiner> joiner() const override {
        return std::make_shared<const ConcatJoiner>(journal_joiner(j_));
    }
    std::optional<std::string> warning() override { return std::nullopt; }
    bool writer_failed() override { return false; }
    bool is_open() const { return open_.has_value(); }

  private:
    std::shared_ptr<FakeJournal> j_;
    std::optional<std::filesystem::path> open_;
};

// Collects every event; thread-safe like the application's sink.
struct EventLog {
    std::mutex mu;
    std::vector<Event> events;
    EventSink sink() {
        return EventSink([this](Event e) {
            std::lock_guard<std::mutex> l(mu);
            events.push_back(std::move(e));
        });
    }
    std::vector<Event> take() {
        std::lock_guard<std::mutex> l(mu);
        return std::exchange(events, {});
    }
};

}  // namespace kelvarin::testing
