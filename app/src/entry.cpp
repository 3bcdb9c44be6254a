#include "kelvarin/app/entry.hpp"

#include <unistd.h>

#include <memory>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/log.hpp"
#include "setup.hpp"
#include "shutdown.hpp"
#include "tray.hpp"
#include "windows.hpp"

#ifndef KELVARIN_DEFAULT_SERVER_URL
#define KELVARIN_DEFAULT_SERVER_URL "https://kelvarin.cz"
#endif

namespace kelvarin::app {

int program_main(int argc, char** argv, shell::Runner runner) {
    shell::AppConfig config;
    config.app_id = kAppId;
    config.product = kProductName;
    config.main_window = main_window_spec();
    // These live for the whole process, which ends with _exit: nothing here is ever destroyed
    // while a worker thread might still use it.
    auto* autostart = new Autostart(Autostart::default_entry_file(), Autostart::running_program(),
                                    {std::string(kMinimizedArg)});
    auto* prepared = new Prepared;
    shell::Prepare prepare = [prepared]() -> std::optional<std::string> {
        auto outcome = prepare_startup(*prepared, kAppId, kProductName);
        if (!outcome) return outcome.error();
        if (*outcome == PrepareOutcome::OtherInstance) {
            log::flush();
            ::_exit(0);
        }
        return std::nullopt;
    };
    shell::MakeHooks make_hooks = [autostart, prepared](shell::Shell& shell) {
        auto* app = new App(shell, *autostart);
        shell::Hooks hooks;
        hooks.invoke = [](shell::Invocation&) { return false; };
        hooks.on_close_requested = [app](std::string_view label) { return on_close_requested(*app, label); };
        hooks.on_second_instance = [app](std::vector<std::string>) { on_second_instance(*app); };
        hooks.on_exit_requested = [app](std::optional<int> code) { return on_exit_requested(*app, code); };
        hooks.on_exit = [app] { on_loop_exit(*app); };
        hooks.on_tray_menu = [app](std::string_view, std::string_view item) { on_tray_menu_event(*app, item); };
        // A logout or a kill takes the quit item's path: the running recording is queued.
        hooks.on_terminate_signal = [app] {
            log::info("kelvarin_recorder_lib", "signál k ukončení");
            on_tray_menu_event(*app, tray_item::kQuit);
        };
        hooks.setup = [app, prepared](const std::vector<std::string>& args) {
            SetupEnv env;
            env.default_server_url = KELVARIN_DEFAULT_SERVER_URL;
            return setup_app(*app, *prepared, args, std::move(env));
        };
        return hooks;
    };
    runner(config, std::move(prepare), std::move(make_hooks), argc, argv);
    return 0;
}

}  // namespace kelvarin::app
