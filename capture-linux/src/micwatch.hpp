// Which other programs record from a microphone right now, from the sound server's list of
// recording streams. This program's own streams and recordings of output monitors are left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "events.hpp"
#include "kelvarin/capture/stream_settings.hpp"
#include "pactl.hpp"

namespace kelvarin::capture {

struct MicUsers {
    std::vector<std::string> names;    // ASCII-lower-cased program names, no duplicates
    std::vector<std::string> labels;   // what to show for each name, same order
    std::optional<std::string> error;  // why there is no answer; the rest is then empty
    std::uint64_t corked = 0;
    std::uint64_t monitor_streams = 0;
    bool unnamed = false;
    bool operator==(const MicUsers&) const = default;
};

class MicWatch {
  public:
    virtual ~MicWatch() = default;
    // Never fails; may block for two pactl runs. Callable from any thread.
    virtual MicUsers users() const = 0;
    // Whether `users()` at `now` would give what its last call gave, asking nobody; false when
    // unsure.
    virtual bool unchanged(std::chrono::steady_clock::time_point /*now*/) const { return false; }
};

// The answer for one stream list, given the sources known and this program's capture pids.
MicUsers mic_users_from(const std::vector<PactlSourceOutput>& streams,
                        const std::vector<PactlSource>& sources,
                        const std::vector<std::uint32_t>& own_pids);

// The microphone's users feed only meeting detection, and the subscription announces every
// stream that comes, goes or changes: the safety query guards against a lost announcement only
// (a Meet window that stays active confirms a call without it), so an idle program pays for one
// `pactl` run every ten minutes. A run costs 30-60 ms of CPU on a VM, the rest of an idle
// program's ten minutes about as much.
inline constexpr std::chrono::seconds kMicSafetyQuery{600};

// With server events, the stream list is asked again only after an event of its kind or the
// safety period, and the source list only after a source came or went or when a stream names a
// source it does not hold; without them, or while the subscription is not live, the streams are
// listed on every call and the sources every 10 s. The sources are asked only while some other
// program's stream is listed.
class PactlMicWatch : public MicWatch {
  public:
    PactlMicWatch(std::filesystem::path pactl, SharedCapturePids pids,
                  SharedServerEvents events = nullptr,
                  std::chrono::milliseconds safety = kMicSafetyQuery);
    MicUsers users() const override;
    // As `users`, at a given reading of the monotonic clock.
    MicUsers users_at(std::chrono::steady_clock::time_point now) const;
    // The stream list is still fresh, the source list too where a stream needs it, and the
    // capture pids are those of the last answer.
    bool unchanged(std::chrono::steady_clock::time_point now) const override;

  private:
    struct Cache {
        std::vector<PactlSourceOutput> streams;
        AnswerAge streams_age;
        std::vector<PactlSource> sources;
        std::optional<std::chrono::steady_clock::time_point> refreshed_at;
        AnswerAge sources_age;
    };
    std::vector<PactlSource> current_sources(const std::vector<PactlSourceOutput>& streams,
                                             std::chrono::steady_clock::time_point now) const;
    // Whether the source list must be asked again before it tells the kind of these streams'
    // sources.
    bool sources_stale(const std::vector<PactlSourceOutput>& streams,
                       std::chrono::steady_clock::time_point now) const;

    std::filesystem::path pactl_;
    SharedCapturePids pids_;
    mutable std::mutex cache_mutex_;
    mutable Cache cache_;
    // The pids' version read before the last answer took them.
    mutable std::atomic<std::uint64_t> pids_version_{0};
};

// Stands in when pactl is missing: every answer carries the given text as its error.
class UnavailableMicWatch : public MicWatch {
  public:
    explicit UnavailableMicWatch(std::string text) : text_(std::move(text)) {}
    MicUsers users() const override;
    bool unchanged(std::chrono::steady_clock::time_point /*now*/) const override { return true; }

  private:
    std::string text_;
};

}  // namespace kelvarin::capture
