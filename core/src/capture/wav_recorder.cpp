/*
 * Produces WAV segments filled with a synthetic stereo tone and joins such segments into one file.
 * Opening a segment only notes its path and start time; the file is written in one go at closing,
 * with a length taken from the elapsed time. The joiner works independently of the recorder: it
 * takes the format from the first segment, requires the others to match and copies their samples
 * in the given order.
 */
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "capture/wav_io.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/wav.hpp"

namespace kelvarin {

namespace {

constexpr std::string_view kLogTarget = log::target::kCapture;
constexpr float kTwoPiOverRate = 0.0003926991f;  // 2π / 16000 in single precision
constexpr std::uint64_t kFramesPerMs = kWavTestRate / 1000;
constexpr std::size_t kChunkFrames = 4096;
constexpr std::size_t kCopySamples = 16384;

// Clamping comes before the cast because converting an out-of-range float to an integer is
// undefined. The cast truncates toward zero: 0.5 gives 16383.5 and so 16383.
std::int16_t to_i16(float v) {
    float s = v * 32767.0f;
    if (s < -32768.0f) s = -32768.0f;
    if (s > 32767.0f) s = 32767.0f;
    return static_cast<std::int16_t>(s);
}

// PlatformError has no audio alternative, so into_platform turns the error into a state error
// whose text is "audio: " plus the display text.
PlatformError audio_failure(AudioError e) {
    return CoreError(std::move(e)).into_platform();
}

std::string format_kind(const wav::Format& f) {
    return f.is_int() ? "Int" : "Float";
}

}  // namespace

// Depends on the frame number alone, so a tone written in chunks has no jumps at their borders.
// Left is 440 Hz at half scale, right 220 Hz at a quarter.
StereoSample wav_test_tone(std::uint64_t frame) {
    const float x = static_cast<float>(frame) * kTwoPiOverRate;
    return {to_i16(std::sin(440.0f * x) * 0.5f), to_i16(std::sin(220.0f * x) * 0.25f)};
}

// ---- WavTestRecorder ---------------------------------------------------------------------

WavTestRecorder::~WavTestRecorder() {
    if (!open_) return;
    if (auto r = close_segment(); !r) {
        log::warn(kLogTarget, fmt::runtime(kCloseOnDropFailed), r.error().display());
    }
}

PlatformResult<void> WavTestRecorder::start_segment(const std::filesystem::path& path) {
    if (open_) return std::unexpected(PlatformError::state(kSegmentAlreadyOpen));
    open_ = Open{path, std::chrono::steady_clock::now()};
    return {};
}

PlatformResult<void> WavTestRecorder::close_segment() {
    // Clearing open_ first means the segment counts as closed even if a later step fails; neither
    // a second call nor the destructor will try it again.
    std::optional<Open> open = std::exchange(open_, std::nullopt);
    if (!open) return std::unexpected(PlatformError::state(kNoOpenSegment));

    const auto now = std::chrono::steady_clock::now();
    std::int64_t ms = 0;
    if (now > open->started) {
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - open->started).count();
    }
    if (ms < kWavMinSegmentMs) ms = kWavMinSegmentMs;
    const std::uint64_t frames = static_cast<std::uint64_t>(ms) * kFramesPerMs;

    if (auto d = create_private_dirs(open->path.parent_path()); !d) {
        return std::unexpected(PlatformError(d.error()));
    }
    auto w = wav::Writer::create(open->path, kWavTestChannels, kWavTestRate);
    if (!w) return std::unexpected(audio_failure(std::move(w.error())));
    std::vector<std::int16_t> chunk;
    chunk.reserve(kChunkFrames * kWavTestChannels);
    for (std::uint64_t i = 0; i < frames;) {
        chunk.clear();
        // i runs on across chunks while k limits each to 4096 frames: 19744 frames go out as four
        // full chunks and one of 3360.
        for (std::size_t k = 0; k < kChunkFrames && i < frames; ++k, ++i) {
            const StereoSample s = wav_test_tone(i);
            chunk.push_back(s.left);
            chunk.push_back(s.right);
        }
        if (auto r = w->write(chunk.data(), chunk.size()); !r) {
            return std::unexpected(audio_failure(std::move(r.error())));
        }
    }
    if (auto r = w->finish(); !r) return std::unexpected(audio_failure(std::move(r.error())));
    return {};
}

Levels WavTestRecorder::levels() {
    if (open_) return Levels{kWavTestMicDb, kWavTestSystemDb};
    return Levels{};
}

std::shared_ptr<const SegmentJoiner> WavTestRecorder::joiner() const {
    return std::make_shared<const WavJoiner>();
}

// ---- WavJoiner ---------------------------------------------------------------------------

PlatformResult<JoinResult> WavJoiner::join(const std::vector<std::filesystem::path>& segments,
                                           const std::filesystem::path& out) const {
    if (segments.empty()) return std::unexpected(PlatformError::state(kNothingToJoin));

    // Opened here just for its format, which is checked before out is created; the loop opens it
    // again to read the samples.
    auto first = wav::Reader::open(segments.front());
    if (!first) return std::unexpected(audio_failure(std::move(first.error())));
    const wav::Format spec = first->format();
    if (!spec.is_int() || spec.bits != 16) {
        return std::unexpected(PlatformError::state(
            fmt::format("podporován je jen 16bit PCM WAV (segment má {}/{} bit)", format_kind(spec),
                        spec.bits)));
    }

    if (auto d = create_private_dirs(out.parent_path()); !d) {
        return std::unexpected(PlatformError(d.error()));
    }
    auto w = wav::Writer::create(out, spec.channels, spec.sample_rate);
    if (!w) return std::unexpected(audio_failure(std::move(w.error())));

    std::uint64_t samples = 0;
    std::vector<std::int16_t> buf(kCopySamples);
    for (const auto& seg : segments) {
        auto r = wav::Reader::open(seg);
        if (!r) return std::unexpected(audio_failure(std::move(r.error())));
        const wav::Format& f = r->format();
        // Later segments are checked as they are reached, so after an error out may already hold
        // samples of earlier ones.
        if (f.channels != spec.channels || f.sample_rate != spec.sample_rate || !f.is_int() ||
            f.bits != 16) {
            return std::unexpected(PlatformError::state(fmt::format(
                "segment {} má jiný formát než první segment", utf8::lossy(seg.native()))));
        }
        while (true) {
            auto n = r->read_i16(buf.data(), buf.size());
            if (!n) return std::unexpected(audio_failure(std::move(n.error())));
            if (*n == 0) break;
            if (auto wr = w->write(buf.data(), *n); !wr) {
                return std::unexpected(audio_failure(std::move(wr.error())));
            }
            samples += *n;
        }
    }
    if (auto r = w->finish(); !r) return std::unexpected(audio_failure(std::move(r.error())));

    std::error_code ec;
    // Measured after finish, so that the size is that of the completed file.
    const auto size = std::filesystem::file_size(out, ec);
    if (ec) return std::unexpected(PlatformError(IoError(ec)));
    const std::uint64_t channels = spec.channels == 0 ? 1 : spec.channels;
    const std::uint64_t rate = spec.sample_rate == 0 ? 1 : spec.sample_rate;
    // samples counts the values of all channels together, hence the division by channels.
    // Multiplying before dividing by the rate keeps the milliseconds: 16000 stereo samples at
    // 16000 Hz are 8000 frames and give 500, where 8000 / 16000 first would give 0.
    return JoinResult{samples / channels * 1000 / rate, static_cast<std::uint64_t>(size)};
}

}  // namespace kelvarin
