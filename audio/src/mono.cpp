/*
 * Turns interleaved audio blocks into mono samples appended to the caller's vector. A block may
 * end inside a channel frame, so its tail is kept in the carry and completed first by the next
 * block. Successive blocks of one stream therefore need the same carry.
 */
#include "mono.hpp"

#include <cmath>

namespace kelvarin::audio {
namespace {

float finite_or_zero(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

}  // namespace

void reduce_to_mono(MonoCarry& carry, std::span<const float> samples, std::size_t channels,
                    Reduction how, std::vector<float>& out) {
    // Zero channels also end here, before the division by `channels`.
    if (channels <= 1) {
        for (float s : samples)
            out.push_back(finite_or_zero(s));
        carry.samples.clear();
        return;
    }
    // A partial frame of another width cannot be completed, and one too long would make `need`
    // wrap.
    if (carry.channels != channels) carry.samples.clear();
    carry.channels = channels;

    auto emit = [&](std::span<const float> frame) {
        if (how == Reduction::FirstChannel) {
            out.push_back(finite_or_zero(frame[0]));
        } else {
            float sum = 0.0f;
            for (float s : frame)
                sum += finite_or_zero(s);
            out.push_back(sum / static_cast<float>(channels));
        }
    };

    if (!carry.samples.empty()) {
        const std::size_t need = channels - carry.samples.size();
        if (samples.size() < need) {
            carry.samples.insert(carry.samples.end(), samples.begin(), samples.end());
            return;
        }
        carry.samples.insert(carry.samples.end(), samples.begin(),
                             samples.begin() + static_cast<std::ptrdiff_t>(need));
        emit(carry.samples);
        carry.samples.clear();
        samples = samples.subspan(need);
    }
    // Rounds down to whole frames: 7 samples at 2 channels give 6, and the seventh goes into the
    // carry.
    const std::size_t whole = samples.size() / channels * channels;
    if (channels == 2 && how != Reduction::FirstChannel) {
        // The common stereo microphone without the per-frame span: the same sums in the same
        // order as `emit`.
        for (std::size_t i = 0; i < whole; i += 2) {
            // The leading 0.0f turns a pair of -0.0 samples into +0.0, as the sum in `emit` does.
            const float sum = 0.0f + finite_or_zero(samples[i]) + finite_or_zero(samples[i + 1]);
            out.push_back(sum / 2.0f);
        }
    } else {
        for (std::size_t i = 0; i < whole; i += channels)
            emit(samples.subspan(i, channels));
    }
    carry.samples.insert(carry.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(whole),
                         samples.end());
}

}  // namespace kelvarin::audio
