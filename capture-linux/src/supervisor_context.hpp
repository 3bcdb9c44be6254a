// What the supervisor thread of a capture run owns, apart from its body, so that the parts
// of its work (device following, reopening) take it without the supervisor's header.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "child.hpp"
#include "events.hpp"
#include "feed_gate.hpp"
#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/capture/stream_settings.hpp"
#include "pactl.hpp"
#include "stream_slots.hpp"
#include "supervisor_clock.hpp"

namespace kelvarin::capture {

// Owned by the supervisor thread. The members that start empty are filled in as the open
// makes them.
struct SupervisorContext {
    CaptureTool tool;
    SharedCapturePids pids;
    std::shared_ptr<audio::CaptureSources> sources{};
    std::shared_ptr<SharedStreams> streams{};
    std::shared_ptr<PlanSlot> plan;
    std::shared_ptr<ProblemSlot> problem;
    std::shared_ptr<StopFlag> stop;
    std::optional<std::filesystem::path> pactl;
    SupervisorTiming timing{};
    std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock();
    // When the children of the capture run were started (the microphone's start deadline
    // runs from then).
    std::optional<std::chrono::steady_clock::time_point> started{};
    std::shared_ptr<FeedGate> mic_gate = std::make_shared<FeedGate>();
    std::shared_ptr<FeedGate> system_gate = std::make_shared<FeedGate>();
    SharedServerEvents events;
    // What the subscription had seen when the plan was made; events after it are news.
    std::optional<ServerEvents::Version> defaults_seen{};
    std::optional<ServerEvents::Version> streams_seen{};
    // The device lists the plan was made from: a new default that they know needs no listing.
    std::vector<PactlSink> known_sinks{};
    std::vector<PactlSource> known_sources{};
    // What the subscription had seen of sources when `known_sources` was listed: while nothing
    // happened to a source since, its indices still name the same sources.
    std::optional<ServerEvents::Version> known_sources_seen{};
};

}  // namespace kelvarin::capture
