#include "kelvarin/app/entry.hpp"

#include <unistd.h>

#include <memory>

#include "hooks.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/version_check.hpp"
#include "kelvarin/core/log.hpp"
#include "setup.hpp"
#include "shutdown.hpp"
#include "tray.hpp"
#include "windows.hpp"

#ifndef KELVARIN_DEFAULT_SERVER_URL
#define KELVARIN_DEFAULT_SERVER_URL "https://kelvarin.cz"
#endif

namespace kelvarin::app {

int program_main(int argc, char** argv, shell::Runner runner,
                 std::optional<std::string> default_server_url) {
    shell::AppConfig config;
    config.app_id = kAppId;
    config.product = kProductName;
    config.main_window = main_window_spec();
    config.icon = render_app_icon();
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
    const std::string server = default_server_url.value_or(KELVARIN_DEFAULT_SERVER_URL);
    shell::MakeHooks hooks_for = [autostart, prepared, server](shell::Shell& shell) {
        auto* app = new App(shell, *autostart);
        return make_hooks(*app, [app, prepared, server](const std::vector<std::string>& args) {
            SetupEnv env;
            env.default_server_url = server;
            env.version_check = &startup_update_check;
            return setup_app(*app, *prepared, args, std::move(env));
        });
    };
    runner(config, std::move(prepare), std::move(hooks_for), argc, argv);
    return 0;
}

}  // namespace kelvarin::app
