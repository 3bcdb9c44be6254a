/*
 * Decides by id which child's sample blocks go on to the mixer and drops the blocks of the others.
 * The admit methods hand out rising ids under mutex_, and deliver checks each block against
 * active_ and waiting_, switching over on the waiting child's first block. Ids start at 1, so 0
 * stands for none.
 */
#include "feed_gate.hpp"

#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {

namespace {

constexpr const char* kTarget = log::target::kCapture;

audio::Source source_of(StreamKind kind) {
    return kind == StreamKind::Mic ? audio::Source::Mic : audio::Source::System;
}

}  // namespace

std::uint64_t FeedGate::admit_now() {
    std::lock_guard lock(mutex_);
    active_ = ++next_id_;
    // A child still waiting loses its claim here, and its later blocks are dropped.
    waiting_ = 0;
    return active_;
}

std::uint64_t FeedGate::admit_restart(audio::CaptureSources& sources, StreamKind kind) {
    std::lock_guard lock(mutex_);
    active_ = ++next_id_;
    waiting_ = 0;
    reset_drift(sources, kind);
    return active_;
}

std::uint64_t FeedGate::admit_next() {
    std::lock_guard lock(mutex_);
    // Only one child can wait: a second call replaces the first, whose blocks then go nowhere.
    waiting_ = ++next_id_;
    return waiting_;
}

void FeedGate::reset_drift(audio::CaptureSources& sources, StreamKind kind) {
    // Called with mutex_ held. A failure is only logged, and the switch goes ahead.
    auto reset = sources.reset_drift(source_of(kind));
    if (!reset) log::warn(kTarget, "převzorkování nelze přestavět: {}", reset.error());
}

bool FeedGate::take_over(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind) {
    std::lock_guard lock(mutex_);
    if (active_ == id) return false;
    active_ = id;
    // Otherwise the id would stay marked as waiting after it became active. switched_ is not
    // notified on this path; the return value tells the caller.
    if (waiting_ == id) waiting_ = 0;
    reset_drift(sources, kind);
    return true;
}

bool FeedGate::feeding(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return active_ == id;
}

void FeedGate::deliver(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind,
                       std::span<const float> samples, unsigned channels) {
    // Held while pushing, so that no block of the old child follows the new one's first; the
    // source's own lock is taken inside (gate before source, never the other way round).
    std::lock_guard lock(mutex_);
    if (active_ != id) {
        if (waiting_ != id) return;
        active_ = id;
        waiting_ = 0;
        reset_drift(sources, kind);
        switched_.notify();
    }
    sources.push(source_of(kind), samples, channels);
}

SampleSink gated_sink(std::shared_ptr<FeedGate> gate,
                      std::shared_ptr<audio::CaptureSources> sources, StreamKind kind,
                      std::uint64_t id) {
    // The sink shares ownership, so gate and sources live as long as a reader holds it.
    return [gate = std::move(gate), sources = std::move(sources), kind, id](
               std::span<const float> s, unsigned channels) {
        gate->deliver(id, *sources, kind, s, channels);
    };
}

}  // namespace kelvarin::capture
