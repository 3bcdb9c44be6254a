// Device following of a capture run's supervisor (see device_follow.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "events.hpp"
#include "supervisor.hpp"

namespace kelvarin::capture {

using Clock = std::chrono::steady_clock;

inline const char* kind_name(StreamKind kind) {
    return kind == StreamKind::Mic ? "mikrofonu" : "zvuku systému";
}

inline constexpr Facilities kDefaultsKinds = mask_of(ServerFacility::Server);
inline constexpr Facilities kStreamsKinds =
    ServerFacility::SourceOutput | ServerFacility::SourceSet;

// What the supervisor knows of one stream beyond its slot.
struct StreamState {
    // An empty stream (a failed reopen, or given up in a crash loop) is tried again then.
    std::optional<Clock::time_point> retry_at;
    // The child of a device switch that reads while the old one still feeds.
    std::optional<CaptureChild> next;
    std::uint64_t next_id = 0;
    Clock::time_point next_deadline{};
};

class DeviceFollower {
  public:
    DeviceFollower(SupervisorContext& ctx, StreamState& mic, StreamState& system);

    // When the next look or switch deadline is due.
    Clock::time_point next_wake() const;
    void finish_switches(Clock::time_point now);
    // The waiting child of a switch takes over now, and the old one goes.
    void complete_switch(StreamKind kind);
    void check_devices(Clock::time_point now);

  private:
    StreamState& state(StreamKind kind) { return kind == StreamKind::Mic ? mic_ : system_; }
    FeedGate& gate_of(StreamKind kind) {
        return kind == StreamKind::Mic ? *ctx_.mic_gate : *ctx_.system_gate;
    }
    bool events_live() const { return ctx_.events && ctx_.events->live(); }
    bool check_defaults();
    void switch_stream(StreamKind kind);
    void check_moved();
    bool sources_current() const;
    bool list_sources();

    SupervisorContext& ctx_;
    StreamState& mic_;
    StreamState& system_;
    ServerEvents::Version seen_defaults_, seen_streams_;
    Clock::time_point next_defaults_, next_moved_;
    QueryPacer defaults_pace_, moved_pace_;
};

}  // namespace kelvarin::capture
