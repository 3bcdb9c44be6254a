// Ogg/Opus files: the segment writer, the packet helpers shared with the rescue and the
// joiner, and the joiner itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/audio/file_ops.hpp"
#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/audio/opus.hpp"
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/segment.hpp"

namespace kelvarin::audio {

// Audio packets per Ogg page; every 12th packet ends its page.
inline constexpr std::uint64_t kPacketsPerPage = 12;
// Interleaved stereo samples of one frame.
inline constexpr std::size_t kStereoFrameSamples = std::size_t{kOpusChannels} * kFrameSamples;
inline constexpr const char* kVendor = "kelvarin-recorder";

// Odd 32-bit serial from the wall clock and a process-wide counter; one per file.
std::uint32_t stream_serial();
// The same formula for a given clock reading and counter value.
std::uint32_t stream_serial_from(std::uint32_t unix_ms, std::uint32_t counter);

enum class PacketKind { Header, Tags, Audio };
PacketKind packet_kind(std::span<const unsigned char> packet);
// Duration of an Opus packet in 48 kHz samples, from its TOC byte; 0 when empty or over 120 ms.
std::uint64_t packet_samples(std::span<const unsigned char> packet);
// The playing time of a stream of `samples` (as packet_samples counts them) that begins with
// `pre_skip` samples to drop, in whole milliseconds.
std::uint64_t playing_ms(std::uint64_t samples, std::uint64_t pre_skip);

// The 19-byte OpusHead and the 68-byte OpusTags packets.
std::array<unsigned char, 19> opus_head(std::uint8_t channels, std::uint16_t pre_skip);
std::vector<unsigned char> opus_tags();

// One open segment file. Owns its encoder until the encoder is taken after finish().
class OggOpusWriter {
  public:
    // The file is created 0600. `ops` serve the checked sync and close at finish().
    static PlatformResult<OggOpusWriter> create(const std::filesystem::path& path,
                                                std::uint32_t serial, OpusEncoder encoder,
                                                int channels, std::uint16_t pre_skip,
                                                std::shared_ptr<const FileOps> ops = nullptr);
    OggOpusWriter(OggOpusWriter&&) noexcept;
    OggOpusWriter& operator=(OggOpusWriter&&) noexcept;
    OggOpusWriter(const OggOpusWriter&) = delete;
    OggOpusWriter& operator=(const OggOpusWriter&) = delete;
    // Finishes an unclosed writer (a failure is logged), then closes the file.
    ~OggOpusWriter();

    // Encodes one interleaved frame and writes it as the next audio packet.
    PlatformResult<void> write_frame(std::span<const float> samples, bool end_page,
                                     bool end_stream);
    // Writes the pending (or an invented silent) frame faded out with the end of the stream,
    // flushes, syncs and closes the file; a failure of any of these fails the finish. Does
    // nothing a second time. When only the first `filled` samples per channel of the pending
    // frame hold sound, only they are coded, in packets of 10, 5 and 2.5 ms: the stream then
    // ends less than 2.5 ms after its last sample, and a segment that continues it follows
    // without a padded gap.
    PlatformResult<void> finish(std::size_t filled = kFrameSamples);
    // After a successful finish: the encoder, for the next segment of the recording.
    std::optional<OpusEncoder> take_encoder();

    // Holds `frame` back, so that the last frame can end the stream, and returns the frame held
    // before it, which is the one to write now. Every frame held counts as seen.
    std::optional<std::vector<float>> hold(std::vector<float> frame);
    // The frame held back, if any.
    const std::optional<std::vector<float>>& pending() const;
    // Frames held so far, and the silent frame finish() invents when none is held.
    std::uint64_t frames_seen() const;
    // Whether a frame of this stream has had the fade-in; marked by the writer's caller.
    bool faded_in() const;
    void mark_faded_in();

    std::uint64_t packets_written() const;
    std::uint64_t packets_in_page() const;
    std::uint32_t serial() const;
    std::uint16_t pre_skip() const;
    bool closed() const;

    struct Impl;

  private:
    explicit OggOpusWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Joins Ogg/Opus segments into one stream by copying their packets, without decoding. The
// joined file is written under a temporary name beside `out`, synced, closed, renamed into
// place and its directory synced; only a join that did all of that succeeds, so the caller
// may then remove the segments.
class OggOpusJoiner final : public SegmentJoiner {
  public:
    explicit OggOpusJoiner(std::shared_ptr<const FileOps> ops = nullptr);
    std::string extension() const override { return "ogg"; }
    PlatformResult<JoinResult> join(const std::vector<std::filesystem::path>& segments,
                                    const std::filesystem::path& out) const override;

  private:
    std::shared_ptr<const FileOps> ops_;
};

// Where the joiner writes `out` before it is complete: a name in the same directory.
std::filesystem::path join_temporary_path(const std::filesystem::path& out);

}  // namespace kelvarin::audio
