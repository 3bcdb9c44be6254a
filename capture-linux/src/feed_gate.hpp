// Which child of a stream feeds the mixer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "child.hpp"
#include "kelvarin/audio/mixer.hpp"

namespace kelvarin::capture {

// Which child of a stream feeds the mixer. During a device switch the new child reads while
// the old one still delivers; the new one takes over with its first block (and the source's
// drift state is reset then), so the switch leaves no hole.
class FeedGate {
  public:
    // A child that feeds at once: the first of a capture run, or a replacement after the old
    // one was stopped (the source's drift state is reset then).
    std::uint64_t admit_now();
    std::uint64_t admit_restart(audio::CaptureSources& sources, StreamKind kind);
    // A child that takes over with its first block; until then the current one feeds.
    std::uint64_t admit_next();
    // Makes `id` the feeding child now (a switch whose new child is slow to deliver); false
    // when it already feeds.
    bool take_over(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind);
    bool feeding(std::uint64_t id) const;
    // Called by a child's reader for every block.
    void deliver(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind,
                 std::span<const float> samples, unsigned channels);
    // Notified when a waiting child has taken over.
    const Wakeup& switched() const { return switched_; }

  private:
    void reset_drift(audio::CaptureSources& sources, StreamKind kind);

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::uint64_t active_ = 0;
    std::uint64_t waiting_ = 0;
    Wakeup switched_;
};

// Where the child `id` of this kind delivers its samples.
SampleSink gated_sink(std::shared_ptr<FeedGate> gate,
                      std::shared_ptr<audio::CaptureSources> sources, StreamKind kind,
                      std::uint64_t id);
}  // namespace kelvarin::capture
