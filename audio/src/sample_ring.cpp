/*
 * Holds samples in a circular vector where head_ is the oldest and len_ the count. push makes room
 * first, by dropping the oldest at the limit or by growing; take and drop_front remove from the
 * front.
 */
#include "sample_ring.hpp"

#include <algorithm>

namespace kelvarin::audio {

SampleRing::SampleRing() {
    data_.resize(kInitialCapacity);
}

void SampleRing::grow(std::size_t needed) {
    if (needed <= data_.size()) return;
    // Doubles up to kLimit: 7680 samples of room become 15360 when 8000 are needed.
    std::size_t cap = std::max(needed, std::min(data_.size() * 2, kLimit));
    std::vector<float> next(cap);
    for (std::size_t i = 0; i < len_; ++i)
        next[i] = data_[(head_ + i) % data_.size()];
    data_ = std::move(next);
    // The copy is laid out from index 0, oldest first.
    head_ = 0;
}

void SampleRing::pop_front(std::size_t n) {
    n = std::min(n, len_);
    head_ = (head_ + n) % data_.size();
    len_ -= n;
}

void SampleRing::push(std::span<const float> samples) {
    pushed += samples.size();
    // Same result as appending everything and cutting the front back to the limit, without
    // ever holding more than the limit.
    if (samples.size() >= kLimit) {
        // With 1000 buffered and kLimit + 500 arriving, 1500 are counted as dropped.
        dropped += len_ + (samples.size() - kLimit);
        len_ = 0;
        head_ = 0;
        samples = samples.last(kLimit);
    } else if (len_ + samples.size() > kLimit) {
        const std::size_t over = len_ + samples.size() - kLimit;
        dropped += over;
        pop_front(over);
    }
    grow(len_ + samples.size());
    const std::size_t cap = data_.size();
    // Computed after grow, which may change both head_ and the capacity.
    std::size_t tail = (head_ + len_) % cap;
    for (float s : samples) {
        data_[tail] = s;
        tail = tail + 1 == cap ? 0 : tail + 1;
    }
    len_ += samples.size();
}

void SampleRing::clear() {
    drop_front(len_);
}

void SampleRing::drop_front(std::size_t n) {
    n = std::min(n, len_);
    dropped += n;
    pop_front(n);
}

void SampleRing::take_frame(std::span<float, kFrameSamples> frame) {
    take(frame);
}

void SampleRing::take(std::span<float> out) {
    const std::size_t k = std::min(len_, out.size());
    const std::size_t cap = data_.size();
    for (std::size_t i = 0; i < k; ++i)
        out[i] = data_[(head_ + i) % cap];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0.0f);
    pop_front(k);
    // Taking 960 with 700 buffered writes 260 zeros and counts them here.
    padded += out.size() - k;
}

}  // namespace kelvarin::audio
