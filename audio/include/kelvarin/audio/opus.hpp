// Owned libopus encoder with the recorder's fixed voice settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelvarin/audio/sample_rate.hpp"
#include "kelvarin/core/error.hpp"

struct OpusEncoder;  // libopus

namespace kelvarin::audio {

inline constexpr int kOpusChannels = 2;
inline constexpr int kOpusApplication = 2049;  // OPUS_APPLICATION_AUDIO
inline constexpr int kOpusBitrate = 64000;
inline constexpr int kOpusComplexity = 5;
inline constexpr int kOpusSignalVoice = 3001;
inline constexpr std::size_t kMaxPacketBytes = 4000;

// "Opus: {operation} selhalo — {opus_strerror(code)} ({code})", or "… — ok" for code 0.
std::string opus_error_text(std::string_view operation, int code);

// Destroyed exactly once by its last owner; a moved-from encoder owns nothing.
class OpusEncoder {
  public:
    struct Created;
    // 48 kHz stereo, general audio, 64 kbit/s VBR, complexity 5, voice; returns the encoder
    // with its lookahead as pre-skip.
    static PlatformResult<Created> create();

    OpusEncoder() = default;
    OpusEncoder(OpusEncoder&& o) noexcept;
    OpusEncoder& operator=(OpusEncoder&& o) noexcept;
    OpusEncoder(const OpusEncoder&) = delete;
    OpusEncoder& operator=(const OpusEncoder&) = delete;
    ~OpusEncoder();

    explicit operator bool() const { return state_ != nullptr; }
    int channels() const { return channels_; }
    PlatformResult<void> set_option(int request, std::int32_t value);
    // Encodes one interleaved frame into `out`; returns the packet length or the libopus code.
    int encode(std::span<const float> interleaved, std::span<unsigned char> out);
    ::OpusEncoder* raw() const { return state_; }

  private:
    OpusEncoder(::OpusEncoder* state, int channels) : state_(state), channels_(channels) {}
    ::OpusEncoder* state_ = nullptr;
    int channels_ = 0;
};

struct OpusEncoder::Created {
    OpusEncoder encoder;
    std::uint16_t pre_skip = 0;
};

}  // namespace kelvarin::audio
