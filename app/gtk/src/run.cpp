// gtk::run: single instance through GApplication, the prepare step, GTK, the shell, the hidden
// main window, the setup hook and the main loop. Every way out flushes the logs and _exit()s,
// so that no destructor runs while detached threads still use the application state.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gtk_shell.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/gtk/run.hpp"
#include "owned.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;
constexpr const char* kNoPressureMonitor = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
// JavaScriptCore's optimizing compiler tiers (DFG and FTL on top of it). The page's tick handler
// turns hot after a few minutes of a recording and compiling it pages 1.4 MiB of compiler code
// into the web process for good; the baseline JIT runs a handler this small just as well.
constexpr const char* kNoOptimizingJit = "JSC_useDFGJIT";

[[noreturn]] void leave(int code) {
    log::flush();
    std::fflush(nullptr);
    _exit(code);
}

struct Runtime {
    const shell::AppConfig* config = nullptr;
    shell::MakeHooks make_hooks;
    GtkShell* shell = nullptr;
    bool started = false;
};

std::vector<std::string> arguments(GApplicationCommandLine* cmdline) {
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i)
        out.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    return out;
}

// One per watched signal, so the handler knows which one came; owned by its source.
struct SignalWatch {
    Runtime* rt;
    int signal;
};

gboolean on_signal(gpointer data) {
    auto* watch = static_cast<SignalWatch*>(data);
    auto* rt = watch->rt;
    if (rt->shell->hooks().on_terminate_signal) {
        rt->shell->hooks().on_terminate_signal(watch->signal);
    } else {
        log::info(kTarget, "přišel signál k ukončení");
        rt->shell->request_exit(0);
    }
    return G_SOURCE_CONTINUE;
}

int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
    auto* rt = static_cast<Runtime*>(data);
    auto argv = arguments(cmdline);
    if (g_application_command_line_get_is_remote(cmdline) || rt->started) {
        if (rt->shell->hooks().on_second_instance)
            rt->shell->hooks().on_second_instance(std::move(argv));
        return 0;
    }
    rt->started = true;
    // The loop runs until quit, not until the last window goes.
    g_application_hold(app);
    try {
        rt->shell->set_hooks(rt->make_hooks(*rt->shell));
        auto& hooks = rt->shell->hooks();
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            g_unix_signal_add_full(G_PRIORITY_DEFAULT, sig, on_signal, new SignalWatch{rt, sig},
                                   [](gpointer p) { delete static_cast<SignalWatch*>(p); });
        }
        rt->shell->follow_colour_scheme();
        if (auto e = rt->shell->create_window(rt->config->main_window)) {
            std::fprintf(stderr, "Failed to setup app: %s\n", e->c_str());
            leave(1);
        }
        if (hooks.setup) {
            if (auto e = hooks.setup(argv)) {
                log::error(kTarget, "Failed to setup app: {}", *e);
                std::fprintf(stderr, "Failed to setup app: %s\n", e->c_str());
                leave(1);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        leave(1);
    }
    return 0;
}

}  // namespace

void run(const shell::AppConfig& config, shell::Prepare prepare, shell::MakeHooks make_hooks,
         int argc, char** argv) {
    // WebKit's memory pressure monitor is a thread of this process that wakes every few
    // seconds for as long as the process lives, also after the last page is gone; the page is
    // small and let go when hidden. The web process inherits the environment, which is how it
    // hears of the JIT tiers. Set before any thread exists; a value given by the user stands.
    setenv(kNoPressureMonitor, "1", 0);
    setenv(kNoOptimizingJit, "0", 0);
    GApplication* app =
        g_application_new(config.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    // Without a session bus this fails or goes non-unique; the instance lock of the data
    // directory still keeps a second process out.
    if (Error error; !g_application_register(app, nullptr, error.out())) {
        std::fprintf(stderr, "single instance unavailable: %s\n", error ? error->message : "?");
    }
    if (g_application_get_is_remote(app)) {
        // The running instance gets our arguments; its answer is our status.
        int status = g_application_run(app, argc, argv);
        leave(status);
    }

    if (prepare) {
        if (auto e = prepare()) {
            std::fprintf(stderr, "Failed to setup app: %s\n", e->c_str());
            leave(1);
        }
    }

    if (!gtk_init_check(&argc, &argv)) {
        const char* display = gdk_get_display_arg_name();
        if (!display) display = g_getenv("DISPLAY");
        std::string why = fmt::format("cannot open display: {}", display ? display : "");
        log::error(kTarget, "{} aplikaci nelze inicializovat: {}", kShellName, why);
        std::fprintf(stderr, "%s aplikaci nelze inicializovat: %s\n", kShellName, why.c_str());
        leave(1);
    }

    // Never destroyed: detached threads may use it until _exit.
    auto* shell = new GtkShell(app, config);
    auto* rt = new Runtime{&config, std::move(make_hooks), shell, false};
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), rt);

    g_application_run(app, argc, argv);
    shell->loop_ended();
    if (shell->hooks().on_exit) {
        try {
            shell->hooks().on_exit();
        } catch (...) {
            log::error(kTarget, "ukončení skončilo výjimkou");
        }
    }
    log::info(kTarget, "konec, kód {}", shell->exit_code());
    leave(shell->exit_code());
}

}  // namespace kelvarin::gtk
