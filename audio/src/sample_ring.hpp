// The bounded sample buffer of one source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvarin/audio/sample_rate.hpp"

namespace kelvarin::audio {

// Overflow drops the oldest samples, a short buffer pads frames with silence; both are counted.
class SampleRing {
  public:
    static constexpr std::size_t kInitialCapacity = 8 * kFrameSamples;  // 160 ms
    static constexpr std::size_t kLimit = 2 * kSampleRate;              // 2 s

    SampleRing();

    void push(std::span<const float> samples);
    // Drops everything buffered (counted in `dropped`).
    void clear();
    // Drops the `n` oldest samples (counted in `dropped`).
    void drop_front(std::size_t n);
    // Fills `frame` (960 samples) from the front, padding with zeros.
    void take_frame(std::span<float, kFrameSamples> frame);
    // The same for any length.
    void take(std::span<float> out);

    std::size_t size() const { return len_; }
    std::size_t limit() const { return kLimit; }

    std::uint64_t dropped = 0;
    std::uint64_t padded = 0;
    std::uint64_t pushed = 0;

  private:
    void grow(std::size_t needed);
    void pop_front(std::size_t n);

    std::vector<float> data_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

}  // namespace kelvarin::audio
