// Recording control and the ask window: thin commands over the shell's actions, so a recording
// started or stopped from a page goes exactly the way it goes from the tray.
#include "commands/forms.hpp"
#include "commands/table.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/commands.hpp"

namespace kelvarin::app::commands {

Outcome start_recording(App& app, const Arg&) {
    need_state(app);
    auto id = start_recording_action(app, std::nullopt);
    if (!id) return std::unexpected(std::move(id.error()));
    return *id;
}

Outcome pause_recording(App& app, const Arg&) {
    need_state(app);
    if (auto r = pause_recording_action(app); !r) return std::unexpected(std::move(r.error()));
    return nullptr;
}

Outcome resume_recording(App& app, const Arg&) {
    need_state(app);
    if (auto r = resume_recording_action(app); !r) return std::unexpected(std::move(r.error()));
    return nullptr;
}

Outcome stop_recording(App& app, const Arg&) {
    need_state(app);
    auto row = stop_recording_action(app);
    if (!row) return std::unexpected(std::move(row.error()));
    return recording_json(*row);
}

Outcome ask_accept(App& app, const Arg&) {
    const std::shared_ptr<AppState> st = need_state(app);
    // The field keeps the title: a refused start leaves the prompt as it was.
    const std::optional<std::string> title = st->ask_title.get();
    // A recording accepted here ends with the meeting, like an automatic one; without a title
    // only the silence stop can tell that the meeting is over. The action sets both flags with
    // the start itself.
    const StartFlags flags{.auto_started = true, .silence_stop_armed = !title.has_value()};
    auto id = start_recording_action(app, title, flags);
    if (!id) return std::unexpected(std::move(id.error()));
    close_ask_window(app);
    return *id;
}

Outcome ask_title(App& app, const Arg&) {
    const std::shared_ptr<AppState> st = app.try_app_state();
    if (!st) return std::unexpected(std::string(kAppNotReady));
    // The title before the microphone hint, always locked in that order.
    return st->ask_title.with([&](const std::optional<std::string>& title) {
        if (title) return Json(*title);
        return json_text(st->ask_mic_hint.get());
    });
}

Outcome ask_dismiss(App& app, const Arg&) {
    if (app.try_app_state()) close_ask_window(app);
    return nullptr;
}

}  // namespace kelvarin::app::commands
