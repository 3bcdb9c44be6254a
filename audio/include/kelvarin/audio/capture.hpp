// The Ogg/Opus segment recorder and the capture back end interface it drives.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/segment.hpp"

namespace kelvarin::audio {

// What a back end's open returns: the texts the recorder logs and the new mixer input.
struct OpenedStreams {
    std::string mic;                     // description of the microphone stream
    std::string mode;                    // how the streams are captured
    std::optional<std::string> system;   // absent when there is no system-audio stream
    std::optional<std::string> warning;  // a problem found while opening, for the user
    std::shared_ptr<CaptureSources> sources;
};

// Opens and stops the microphone and system-audio streams of each segment. Destroying a back
// end stops it.
class CaptureBackend {
  public:
    virtual ~CaptureBackend() = default;
    // Starts the streams for a new segment and returns a fresh CaptureSources that the reader
    // threads push into until stop().
    virtual PlatformResult<OpenedStreams> open() = 0;
    // Stops the streams and whatever watches them; afterwards no more pushes happen. Harmless
    // when nothing runs.
    virtual void stop() = 0;
    // A standing problem of the back end for the user.
    virtual std::optional<std::string> warning() const = 0;
};

// The production SegmentRecorder: one writer thread per open segment, the Opus encoder carried
// over between the segments of one recording, rescue of a segment whose writer failed.
class OggOpusRecorder final : public SegmentRecorder {
  public:
    OggOpusRecorder(std::unique_ptr<CaptureBackend> backend,
                    std::shared_ptr<const SegmentJoiner> joiner);
    // Closes an open segment first (a failure is logged), then stops the back end.
    ~OggOpusRecorder() override;
    OggOpusRecorder(const OggOpusRecorder&) = delete;
    OggOpusRecorder& operator=(const OggOpusRecorder&) = delete;

    PlatformResult<void> start_segment(const std::filesystem::path& path) override;
    // Goes on with the encoder (and the warning) of the segment before.
    PlatformResult<void> continue_segment(const std::filesystem::path& path) override;
    PlatformResult<void> close_segment() override;
    Levels levels() override;
    std::shared_ptr<const SegmentJoiner> joiner() const override;
    std::optional<std::string> warning() override;
    bool writer_failed() override;
    // The instant the open segment's first sample was captured: its time 0, once a stream has
    // delivered (the streams' own start-up is not part of the segment).
    std::optional<Clock::time_point> segment_start() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarin::audio
