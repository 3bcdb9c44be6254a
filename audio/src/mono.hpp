// Mono reduction of interleaved blocks with whole channel frames.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kelvarin::audio {

// The samples of a channel frame that the last block ended in the middle of; they wait for the
// next block.
struct MonoCarry {
    std::vector<float> samples;
    std::size_t channels = 0;

    void clear() {
        samples.clear();
        channels = 0;
    }
};

// The microphone takes channel 0, the system audio the mean of each frame. Non-finite samples
// count as 0. Appends to `out`.
enum class Reduction { FirstChannel, Mean };
void reduce_to_mono(MonoCarry& carry, std::span<const float> samples, std::size_t channels,
                    Reduction how, std::vector<float>& out);

}  // namespace kelvarin::audio
