// A stand-in joiner for tests whose segments are small text files: the joined file holds the
// segments' bytes one after another, so it shows which went in and in what order, and each
// segment counts one second.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin/core/segment.hpp"

namespace kelvarin::testing {

class ConcatJoiner final : public SegmentJoiner {
  public:
    // Sees the segments of every join first; a text it gives fails that join with the text.
    using BeforeJoin =
        std::function<std::optional<std::string>(const std::vector<std::filesystem::path>&)>;

    explicit ConcatJoiner(BeforeJoin before = {}) : before_(std::move(before)) {}
    std::string extension() const override { return "ogg"; }
    PlatformResult<JoinResult> join(const std::vector<std::filesystem::path>& segments,
                                    const std::filesystem::path& out) const override {
        if (before_) {
            if (auto failure = before_(segments))
                return std::unexpected(PlatformError::state(*failure));
        }
        if (segments.empty()) return std::unexpected(PlatformError::state(kNothingToJoin));
        std::filesystem::create_directories(out.parent_path());
        std::string all;
        for (const auto& s : segments) {
            std::ifstream in(s);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        std::ofstream(out) << all;
        return JoinResult{segments.size() * 1000, all.size()};
    }

  private:
    BeforeJoin before_;
};

}  // namespace kelvarin::testing
