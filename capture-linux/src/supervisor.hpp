// The supervisor of a capture run: what its thread owns, its body, and the reopening of one
// stream that the back end's follow-ups share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "feed_gate.hpp"
#include "kelvarin/capture/events.hpp"
#include "kelvarin/capture/streams.hpp"
#include "stream_slots.hpp"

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

// The thread body; returns once the stop flag is seen.
void supervise_streams(SupervisorContext ctx);
// Replaces one stream's child with a new one on the plan's device: the old one is stopped
// first. False when the plan has no device for it or the new child could not be started (the
// stream is then empty).
bool reopen_stream(SupervisorContext& ctx, StreamKind kind);

}  // namespace kelvarin::capture
