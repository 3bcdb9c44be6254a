/*
 * Owns a libopus encoder and turns interleaved float frames into Opus packets. create makes the
 * state, applies the options and reads the pre-skip, then returns both or an error, so a caller
 * does not get a half-configured encoder. Ownership moves with the object, and a moved-from
 * encoder refuses to encode.
 */
#include "kelvarin/audio/opus.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kelvarin::audio {

std::string opus_error_text(std::string_view operation, int code) {
    const std::string detail =
        code == 0 ? std::string("ok") : fmt::format("{} ({})", opus_strerror(code), code);
    return fmt::format("Opus: {} selhalo — {}", operation, detail);
}

// Nulling the source keeps two objects from destroying the same state.
OpusEncoder::OpusEncoder(OpusEncoder&& o) noexcept
    : state_(std::exchange(o.state_, nullptr)), channels_(std::exchange(o.channels_, 0)) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& o) noexcept {
    if (this != &o) {
        if (state_) opus_encoder_destroy(state_);
        state_ = std::exchange(o.state_, nullptr);
        channels_ = std::exchange(o.channels_, 0);
    }
    return *this;
}

OpusEncoder::~OpusEncoder() {
    if (state_) opus_encoder_destroy(state_);
}

PlatformResult<OpusEncoder::Created> OpusEncoder::create() {
    int err = 0;
    ::OpusEncoder* raw = opus_encoder_create(kSampleRate, kOpusChannels, kOpusApplication, &err);
    if (raw == nullptr || err != 0) {
        if (raw) opus_encoder_destroy(raw);
        return std::unexpected(PlatformError::state(opus_error_text("vytvoření enkodéru", err)));
    }
    OpusEncoder enc(raw, kOpusChannels);  // destroys the state on every early return below
    const std::pair<int, int> options[] = {
        {OPUS_SET_BITRATE_REQUEST, kOpusBitrate},
        {OPUS_SET_VBR_REQUEST, 1},
        {OPUS_SET_COMPLEXITY_REQUEST, kOpusComplexity},
        {OPUS_SET_SIGNAL_REQUEST, kOpusSignalVoice},
    };
    for (auto [request, value] : options) {
        if (auto r = enc.set_option(request, value); !r) return std::unexpected(r.error());
    }
    opus_int32 lookahead = 0;
    if (int rc = opus_encoder_ctl(raw, OPUS_GET_LOOKAHEAD(&lookahead)); rc != 0)
        return std::unexpected(PlatformError::state(opus_error_text("dotaz na lookahead", rc)));
    // The pre-skip is a 16-bit field in the stream header, so the lookahead is limited to what
    // fits.
    const auto pre_skip = static_cast<std::uint16_t>(std::clamp<opus_int32>(lookahead, 0, 65535));
    return Created{std::move(enc), pre_skip};
}

PlatformResult<void> OpusEncoder::set_option(int request, std::int32_t value) {
    if (!state_)
        return std::unexpected(PlatformError::state(
            opus_error_text(fmt::format("nastavení {}", request), OPUS_INVALID_STATE)));
    // opus_encoder_ctl is variadic and does not convert its arguments, so the value has to be an
    // opus_int32 already; requests that take a pointer do not fit here.
    int rc = opus_encoder_ctl(state_, request, static_cast<opus_int32>(value));
    if (rc != 0)
        return std::unexpected(
            PlatformError::state(opus_error_text(fmt::format("nastavení {}", request), rc)));
    return {};
}

int OpusEncoder::encode(std::span<const float> interleaved, std::span<unsigned char> out) {
    if (!state_ || channels_ <= 0) return OPUS_INVALID_STATE;
    // libopus counts per channel: 1920 interleaved stereo samples are a frame of 960. The call's
    // result is the packet's length in bytes or a negative error code.
    const int frame = static_cast<int>(interleaved.size() / static_cast<std::size_t>(channels_));
    return opus_encode_float(
        state_, interleaved.data(), frame, out.data(),
        static_cast<opus_int32>(std::min<std::size_t>(out.size(), 0x7fffffff)));
}

}  // namespace kelvarin::audio
