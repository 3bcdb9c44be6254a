// What the recording controller and the upload worker report about a recording. Neither knows
// the GUI: each holds a copy of one shared EventSink and calls it on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvarin {

// Where the recording controller is. Text only in the JSON of the pages and their events.
enum class RecorderPhase : std::uint8_t {
    Idle,       // nothing recorded
    Recording,  // a segment is open
    Paused,     // a recording without an open segment
    Encoding,   // stopped, its segments being joined
};
inline constexpr RecorderPhase kAllRecorderPhases[] = {
    RecorderPhase::Idle, RecorderPhase::Recording, RecorderPhase::Paused, RecorderPhase::Encoding};
// "idle", "recording", "paused", "encoding".
std::string_view recorder_phase_text(RecorderPhase phase);
std::optional<RecorderPhase> parse_recorder_phase(std::string_view text);
std::ostream& operator<<(std::ostream& os, RecorderPhase phase);
// A recording is under way, running or paused.
constexpr bool has_recording(RecorderPhase phase) {
    return phase == RecorderPhase::Recording || phase == RecorderPhase::Paused;
}

namespace event {
struct StateChanged {
    RecorderPhase state = RecorderPhase::Idle;
    std::optional<std::string> rec_id;
    std::optional<std::int64_t> elapsed_ms;  // present exactly when rec_id is
    bool operator==(const StateChanged&) const = default;
};
struct RecordingQueued {
    std::string rec_id;
    bool operator==(const RecordingQueued&) const = default;
};
struct UploadStarted {
    std::string rec_id;
    bool operator==(const UploadStarted&) const = default;
};
struct Uploaded {
    std::string rec_id;
    std::string server_id;
    bool operator==(const Uploaded&) const = default;
};
struct Published {
    std::string rec_id;
    std::string title;
    std::string web_url;
    bool operator==(const Published&) const = default;
};
struct UploadRetry {
    std::string rec_id;
    std::int64_t attempts = 0;
    std::string error;
    bool operator==(const UploadRetry&) const = default;
};
struct UploadFailed {
    std::string rec_id;
    std::string error;
    bool operator==(const UploadFailed&) const = default;
};
struct RecordingDropped {
    std::string rec_id;
    std::string reason;
    bool operator==(const RecordingDropped&) const = default;
};
struct RecordingRekeyed {
    std::string old_id;
    std::string new_id;
    bool operator==(const RecordingRekeyed&) const = default;
};
// The server rejected the device token. `generation` is the credentials' generation that the
// rejected request was sent under (ApiClient::generation); a newer one means the token was
// replaced meanwhile and the rejection is stale.
struct Unpaired {
    std::uint64_t generation = 0;
    bool operator==(const Unpaired&) const = default;
};
}  // namespace event

// The variant index is the event's number; the order matters.
using Event =
    std::variant<event::StateChanged, event::RecordingQueued, event::UploadStarted, event::Uploaded,
                 event::Published, event::UploadRetry, event::UploadFailed, event::RecordingDropped,
                 event::RecordingRekeyed, event::Unpaired>;

// The snake_case tag of an event ("state_changed", …, "unpaired").
std::string_view event_tag(const Event& e);

// A shared, thread-safe callable; copies share the same body. The body runs synchronously on
// the caller's thread and must never take the controller's lock. An empty sink drops events.
class EventSink {
  public:
    using Body = std::function<void(Event)>;
    EventSink() = default;
    explicit EventSink(Body body) : body_(std::make_shared<const Body>(std::move(body))) {}
    void operator()(Event e) const {
        if (body_ && *body_) (*body_)(std::move(e));
    }

  private:
    std::shared_ptr<const Body> body_;
};

}  // namespace kelvarin
