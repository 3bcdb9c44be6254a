// The one sample rate of the whole audio path: what the capture tools are asked for, what the
// mixer's frame clock counts and what the encoder takes; and the frame that clock moves by.
#pragma once

#include <chrono>
#include <cstddef>

namespace kelvarin::audio {

inline constexpr int kSampleRate = 48000;

inline constexpr std::chrono::nanoseconds kFrameDuration = std::chrono::milliseconds(20);
// Samples per channel in one frame.
inline constexpr std::size_t kFrameSamples =
    static_cast<std::size_t>(kSampleRate * kFrameDuration / std::chrono::seconds(1));
static_assert(kSampleRate * kFrameDuration % std::chrono::seconds(1) == std::chrono::seconds(0),
              "a frame holds whole samples");

}  // namespace kelvarin::audio
