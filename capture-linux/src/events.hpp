// What the sound server says has changed, from one long-lived `pactl subscribe` child. Cached
// answers of pactl queries stay valid until an event of their kind arrives, so the queries run
// when something changed instead of on every poll; a safety query still runs every 30 s.
//
// The subscription counts as live only once it has delivered an event (any event: a probe
// query of our own makes one), so nothing that happened before it was listening is missed.
// While it is not live, callers poll as they would without it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "kelvarin/capture/stream_settings.hpp"
#include "kelvarin/core/thread.hpp"

namespace kelvarin::capture {

// The kinds of server objects whose events make cached answers stale, as a bit mask.
enum class ServerFacility : unsigned {
    SourceOutput = 1u << 0,
    Source = 1u << 1,
    Sink = 1u << 2,
    Card = 1u << 3,
    Server = 1u << 4,
    // A source appeared or went. A source keeps its name, index and kind while it exists, so
    // its change events (a volume slider sends one per step) are no news for answers that
    // rest on those.
    SourceSet = 1u << 5,
};
using Facilities = unsigned;
constexpr Facilities operator|(ServerFacility a, ServerFacility b) {
    return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}
constexpr Facilities operator|(Facilities a, ServerFacility b) {
    return a | static_cast<unsigned>(b);
}
constexpr Facilities mask_of(ServerFacility f) {
    return static_cast<unsigned>(f);
}

// One line of `pactl subscribe`: "Event 'change' on source-output #83".
struct ServerEventLine {
    std::string event;     // new, change, remove
    std::string facility;  // sink, source, source-output, client, server, card, ...
    std::uint32_t index = 0;
    bool operator==(const ServerEventLine&) const = default;
};
std::optional<ServerEventLine> parse_subscribe_line(std::string_view line);
// The facility bit of a facility word; nullopt for the ones that change no cached answer.
std::optional<ServerFacility> facility_of(std::string_view word);

struct SubscriptionTiming {
    // After a start with no event yet, a probe query (its client shows up as an event).
    std::chrono::milliseconds first_probe{200};
    std::chrono::milliseconds probe_max{30000};
    // Pause before starting the subscriber again after it ended; doubles while its runs end
    // sooner than `stable_run` (whether or not they went live).
    std::chrono::milliseconds restart_min{1000};
    std::chrono::milliseconds restart_max{10000};
    std::chrono::milliseconds stable_run{60000};
    // A sound server's events are short lines, a few a second even in a flood: output beyond
    // this within a second is read no further, and the subscriber is started again later.
    std::size_t read_per_second = 64 * 1024;
};

// The pause before the next start of a child that ended: from `min` it doubles up to `max`
// while runs end within `stable`, and a run that lasted `stable` starts the count again.
class RestartBackoff {
  public:
    RestartBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max,
                   std::chrono::milliseconds stable)
        : min_(min), max_(max), stable_(stable) {}
    std::chrono::milliseconds after_run(std::chrono::milliseconds ran_for);

  private:
    std::chrono::milliseconds min_, max_, stable_;
    std::optional<std::chrono::milliseconds> pause_;
};

// Bytes read per second of the clock: `take` is false once a second's bytes pass the limit.
class ReadBudget {
  public:
    explicit ReadBudget(std::size_t per_second) : per_second_(per_second) {}
    bool take(std::size_t bytes, std::chrono::steady_clock::time_point now);
    void reset() { since_.reset(); }

  private:
    std::size_t per_second_;
    std::size_t used_ = 0;
    std::optional<std::chrono::steady_clock::time_point> since_;
};

// When a query that events make due runs: a burst is gathered for `settle`, two runs are at
// least `floor` apart, and a change while one waits or runs leaves one trailing run. Later
// changes never put a waiting run off: it comes at most `floor` after the first change it
// answers, however many follow.
class QueryPacer {
  public:
    QueryPacer(std::chrono::milliseconds settle, std::chrono::milliseconds floor)
        : settle_(settle), floor_(floor) {}
    // Something the answer rests on changed.
    void changed(std::chrono::steady_clock::time_point now);
    // A run that started at `at`; changes after it are news for the next one.
    void ran(std::chrono::steady_clock::time_point at);
    // The waiting run is not wanted any more.
    void drop() { due_.reset(); }
    std::optional<std::chrono::steady_clock::time_point> due_at() const { return due_; }
    bool due(std::chrono::steady_clock::time_point now) const { return due_ && now >= *due_; }

  private:
    std::chrono::milliseconds settle_, floor_;
    std::optional<std::chrono::steady_clock::time_point> last_run_;
    std::optional<std::chrono::steady_clock::time_point> due_;
};

class ServerEvents {
  public:
    // A stamp of what the subscription has seen: equal stamps mean nothing of those kinds
    // happened in between. `epoch` 0 means not live.
    struct Version {
        std::uint64_t epoch = 0;
        std::uint64_t count = 0;
        bool live() const { return epoch != 0; }
        bool operator==(const Version&) const = default;
    };

    // Starts the subscriber thread, which starts `pactl subscribe` and restarts it whenever it
    // ends, until this object goes.
    static std::shared_ptr<ServerEvents> start(std::filesystem::path pactl,
                                               SubscriptionTiming timing = {});
    ~ServerEvents();
    ServerEvents(const ServerEvents&) = delete;
    ServerEvents& operator=(const ServerEvents&) = delete;

    Version version(Facilities kinds) const;
    bool live() const;
    // Notified after each event of these kinds and whenever the subscription goes live or
    // stops being live. Dropping the returned object ends the registration.
    std::shared_ptr<const Wakeup> listen(Facilities kinds);

    // The running subscriber's pid, how many times one was started, the pause before the
    // latest start and the bytes read from all of them (for tests).
    std::optional<pid_t> subscriber_pid() const;
    std::uint64_t starts() const;
    std::chrono::milliseconds last_pause() const;
    std::uint64_t bytes_read() const;

  private:
    class Run;

    explicit ServerEvents(std::filesystem::path pactl, SubscriptionTiming timing);
    void run();
    void on_line(std::string_view line);
    void set_live(bool live);
    void notify(Facilities kinds);

    std::filesystem::path pactl_;
    SubscriptionTiming timing_;
    Wakeup stop_;

    mutable std::mutex mutex_;
    bool live_ = false;
    std::uint64_t epoch_ = 0;  // when live; 0 otherwise
    std::uint64_t epochs_ = 0;
    std::array<std::uint64_t, 6> counts_{};
    std::optional<pid_t> pid_;
    std::uint64_t starts_ = 0;
    std::chrono::milliseconds last_pause_{0};
    std::uint64_t bytes_read_ = 0;
    struct Listener {
        std::weak_ptr<const Wakeup> wake;
        Facilities kinds;
    };
    std::vector<Listener> listeners_;

    DeadlineThread thread_;
};

using SharedServerEvents = std::shared_ptr<ServerEvents>;

// When a cached answer must be asked again: the subscription is not live, something of its
// kinds happened since it was taken, or it is older than the safety period.
class AnswerAge {
  public:
    AnswerAge(SharedServerEvents events, Facilities kinds,
              std::chrono::milliseconds safety = kSafetyQuery)
        : events_(std::move(events)), kinds_(kinds), safety_(safety) {}
    // Taken just before a query; kept with its answer by `answered`.
    ServerEvents::Version before_query() const;
    void answered(ServerEvents::Version before, std::chrono::steady_clock::time_point now);
    bool fresh(std::chrono::steady_clock::time_point now) const;
    // Like `fresh`, but without the safety period: nothing of its kinds happened since.
    bool unchanged() const;
    void forget() { stamp_.reset(); }
    bool live() const { return events_ && events_->live(); }

  private:
    SharedServerEvents events_;
    Facilities kinds_;
    std::chrono::milliseconds safety_;
    struct Stamp {
        ServerEvents::Version version;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Stamp> stamp_;
};

}  // namespace kelvarin::capture
