#include "stream_slots.hpp"

namespace kelvarin::capture {

// ---- Slots

void ProblemSlot::set_general(std::string text) {
    std::lock_guard lock(mutex_);
    general_ = std::move(text);
    // It speaks for the whole capture and replaces what the streams reported.
    mic_.reset();
    system_.reset();
}

void ProblemSlot::clear_general() {
    std::lock_guard lock(mutex_);
    general_.reset();
}

void ProblemSlot::set(StreamKind kind, std::string text) {
    std::lock_guard lock(mutex_);
    (kind == StreamKind::Mic ? mic_ : system_) = std::move(text);
}

void ProblemSlot::clear(StreamKind kind) {
    std::lock_guard lock(mutex_);
    (kind == StreamKind::Mic ? mic_ : system_).reset();
}

void ProblemSlot::clear_all() {
    std::lock_guard lock(mutex_);
    general_.reset();
    mic_.reset();
    system_.reset();
}

std::optional<std::string> ProblemSlot::text() const {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out;
    for (const auto* t : {&general_, &mic_, &system_}) {
        if (!*t) continue;
        out = out ? *out + " " + **t : **t;
    }
    return out;
}

std::vector<std::uint32_t> capture_pids_of(const CaptureStreams& streams) {
    std::vector<std::uint32_t> ids;
    for (const auto* c : {&streams.mic, &streams.system}) {
        if (*c && (*c)->process.valid())
            ids.push_back(static_cast<std::uint32_t>((*c)->process.pid()));
    }
    return ids;
}

void set_capture_pids(CapturePids& pids, std::vector<std::uint32_t> ids) {
    pids.set(std::move(ids));
}

}  // namespace kelvarin::capture
