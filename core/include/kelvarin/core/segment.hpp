// The two interfaces between the recording controller and an audio back end: a recorder that
// writes one segment file at a time, and a joiner that knows the segment format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/core/error.hpp"

namespace kelvarin {

// Peak levels in dBFS; kSilenceDb stands for silence or no data.
inline constexpr float kSilenceDb = -120.0f;

struct Levels {
    float mic_db = kSilenceDb;
    float system_db = kSilenceDb;
    bool operator==(const Levels&) const = default;
};

struct JoinResult {
    std::uint64_t duration_ms = 0;
    std::uint64_t size_bytes = 0;
};

// A joiner's failure text when its segments hold no audio at all (a recording cut off before
// its first frame): finalizing treats such segments as nothing to keep.
inline constexpr std::string_view kNoAudioJoinText =
    "spojená nahrávka je prázdná — segmenty neobsahují zvuk";

// Shared by reference counting, stateless, usable from any thread.
class SegmentJoiner {
  public:
    virtual ~SegmentJoiner() = default;
    // Extension of segment and joined files, without the dot ("ogg", "wav").
    virtual std::string extension() const = 0;
    // Joins the segments in the given order into `out` (creating missing parent directories).
    virtual PlatformResult<JoinResult> join(const std::vector<std::filesystem::path>& segments,
                                            const std::filesystem::path& out) const = 0;
};

// One owner, moved between threads, called one operation at a time under the controller's lock.
// levels(), warning() and writer_failed() return at once.
class SegmentRecorder {
  public:
    virtual ~SegmentRecorder() = default;
    // The first segment file of a recording.
    virtual PlatformResult<void> start_segment(const std::filesystem::path& path) = 0;
    // The next segment file of the same recording (after a pause, a sleep, a lost capture): a
    // recorder that can goes on with what the segment before left (its encoder), so the joined
    // file has no seam. By default a segment like the first.
    virtual PlatformResult<void> continue_segment(const std::filesystem::path& path) {
        return start_segment(path);
    }
    virtual PlatformResult<void> close_segment() = 0;
    virtual Levels levels() = 0;
    virtual std::shared_ptr<const SegmentJoiner> joiner() const = 0;
    virtual std::optional<std::string> warning() = 0;
    virtual bool writer_failed() = 0;
};

// Texts shared by every implementation.
inline constexpr const char* kSegmentAlreadyOpen = "segment už běží";
inline constexpr const char* kNoOpenSegment = "žádný otevřený segment";
inline constexpr const char* kNothingToJoin = "žádné segmenty ke spojení";
inline constexpr const char* kCloseOnDropFailed = "otevřený segment nelze uzavřít: {}";

}  // namespace kelvarin
