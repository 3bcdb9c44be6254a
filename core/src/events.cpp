/*
 * Translates recorder phases and events to fixed text names, and phase names back, through tables
 * indexed by enum value or variant index.
 */
#include "kelvarin/core/events.hpp"

#include <ostream>

namespace kelvarin {

namespace {

// Order must follow the enumerators' values; the assertion below compares only the counts.
constexpr std::string_view kPhaseTexts[] = {"idle", "recording", "paused", "encoding"};
static_assert(std::size(kPhaseTexts) == std::size(kAllRecorderPhases));

}  // namespace

std::string_view recorder_phase_text(RecorderPhase phase) {
    return kPhaseTexts[static_cast<std::size_t>(phase)];
}

std::optional<RecorderPhase> parse_recorder_phase(std::string_view text) {
    // The match is exact, so "Paused" is not found.
    for (RecorderPhase p : kAllRecorderPhases)
        if (recorder_phase_text(p) == text) return p;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, RecorderPhase phase) {
    return os << recorder_phase_text(phase);
}

// The table's order must follow Event's alternatives, since index() picks the entry.
std::string_view event_tag(const Event& e) {
    static constexpr std::string_view kTags[] = {
        "state_changed", "recording_queued", "upload_started",    "uploaded",          "published",
        "upload_retry",  "upload_failed",    "recording_dropped", "recording_rekeyed", "unpaired",
    };
    static_assert(std::size(kTags) == std::variant_size_v<Event>);
    return kTags[e.index()];
}

}  // namespace kelvarin
