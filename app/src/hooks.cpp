#include "hooks.hpp"

#include "kelvarin/app/commands.hpp"
#include "kelvarin/core/log.hpp"
#include "shutdown.hpp"
#include "tray.hpp"
#include "windows.hpp"

namespace kelvarin::app {

shell::Hooks make_hooks(App& app, SetupFn setup) {
    App* handle = &app;
    shell::Hooks hooks;
    hooks.invoke = [handle](shell::Invocation& inv) { return dispatch(*handle, inv); };
    hooks.on_close_requested = [handle](std::string_view label) {
        return on_close_requested(*handle, label);
    };
    hooks.on_second_instance = [handle](std::vector<std::string>) { on_second_instance(*handle); };
    hooks.on_exit_requested = [handle](std::optional<int> code) {
        return on_exit_requested(*handle, code);
    };
    hooks.on_exit = [handle] { on_loop_exit(*handle); };
    hooks.on_tray_menu = [handle](std::string_view, std::string_view item) {
        on_tray_menu_event(*handle, item);
    };
    // A logout or a kill quits as the tray's quit item does: the running recording is queued.
    hooks.on_terminate_signal = [handle](int signal) {
        log::info(log::target::kApp, "{}", signal_quit_line(signal));
        request_quit(*handle);
    };
    hooks.on_page_shown = [handle](std::string_view label) { on_page_shown(*handle, label); };
    hooks.keep_hidden_page = [handle](std::string_view label) {
        return keep_hidden_page(*handle, label);
    };
    hooks.setup = std::move(setup);
    return hooks;
}

}  // namespace kelvarin::app
