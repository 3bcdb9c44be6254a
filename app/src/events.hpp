// Core events into the status cache, the desktop and the pages.
#pragma once

#include <string>

#include "kelvarin/app/state.hpp"
#include "kelvarin/core/events.hpp"

namespace kelvarin::app {

// {"type":…, then the variant's fields in declaration order}, compact.
std::string event_json(const Event& event);
// The body of the one EventSink: status, feedback, "recorder-event" to every window, tray.
void forward_recorder_event(App& app, Event event);
EventSink make_event_sink(App& app);

}  // namespace kelvarin::app
