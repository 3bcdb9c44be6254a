#include "kelvarin/core/events.hpp"

namespace kelvarin {

std::string_view event_tag(const Event& e) {
    static constexpr std::string_view kTags[] = {
        "state_changed", "recording_queued", "upload_started", "uploaded",         "published",
        "upload_retry",  "upload_failed",    "recording_dropped", "recording_rekeyed", "unpaired",
    };
    static_assert(std::size(kTags) == std::variant_size_v<Event>);
    return kTags[e.index()];
}

}  // namespace kelvarin
