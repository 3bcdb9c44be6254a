// The first-run default of the login autostart: switched on once, remembered in the settings.
#pragma once

#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

void mark_autostart_defaulted(const QueueDb& db);
// The body of a one-shot thread started at start-up.
void default_autostart_once(App& app);

}  // namespace kelvarin::app
