// The sources of a recording. Each is an index into what is kept per source and a channel of
// the mixed frame: the microphone left, the system audio right.
#pragma once

#include <array>
#include <cstddef>

#include "kelvarin/audio/sample_rate.hpp"

namespace kelvarin::audio {

enum class Source : std::size_t { Mic, System };

inline constexpr std::size_t kSourceCount = 2;
inline constexpr std::array<Source, kSourceCount> kSources{Source::Mic, Source::System};

constexpr std::size_t source_index(Source s) {
    return static_cast<std::size_t>(s);
}

// Samples of one mixed frame: the sources' samples interleaved, in the order above.
inline constexpr std::size_t kMixedFrameSamples = kSourceCount * kFrameSamples;

}  // namespace kelvarin::audio
