// The one sample rate of the whole audio path: what the capture tools are asked for, what the
// mixer's frame clock counts and what the encoder takes.
#pragma once

namespace kelvarin::audio {

inline constexpr int kSampleRate = 48000;

}  // namespace kelvarin::audio
