#include "kelvarin/app/entry.hpp"

#include <memory>

#include "kelvarin/app/actions.hpp"
#include "windows.hpp"

namespace kelvarin::app {

int program_main(int argc, char** argv, shell::Runner runner) {
    shell::AppConfig config;
    config.app_id = kAppId;
    config.product = kProductName;
    config.main_window = main_window_spec();
    // Lives for the whole process, which ends with _exit.
    auto* autostart = new Autostart(Autostart::default_entry_file(), Autostart::running_program(),
                                    {std::string(kMinimizedArg)});
    shell::Prepare prepare = [] { return std::optional<std::string>(); };
    shell::MakeHooks make_hooks = [autostart](shell::Shell& shell) {
        auto* app = new App(shell, *autostart);
        shell::Hooks hooks;
        hooks.invoke = [](shell::Invocation&) { return false; };
        hooks.on_close_requested = [app](std::string_view label) { return on_close_requested(*app, label); };
        hooks.on_second_instance = [app](std::vector<std::string>) { on_second_instance(*app); };
        hooks.setup = [](const std::vector<std::string>&) { return std::optional<std::string>(); };
        return hooks;
    };
    runner(config, std::move(prepare), std::move(make_hooks), argc, argv);
    return 0;
}

}  // namespace kelvarin::app
