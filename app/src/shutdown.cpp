#include "shutdown.hpp"

#include <chrono>
#include <csignal>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kApp;

void stop_uploader_flag(AppState& state) {
    state.uploader.with([](std::optional<UploaderHandle>& handle) {
        if (handle) handle->request_stop();
    });
}

}  // namespace

bool begin_shutdown(App& app) {
    auto state = app.try_app_state();
    if (!state) return false;
    if (!state->shutting_down.raise()) return false;
    state->tick_bell.ring();
    stop_uploader_flag(*state);
    state->status.with([](StatusCache& s) { s.quitting = true; });
    refresh_tray(app);
    App* handle = &app;
    app.shell().spawn_blocking([handle] { run_shutdown(*handle); });
    return true;
}

void run_shutdown(App& app) {
    if (auto state = app.try_app_state()) {
        stop_uploader_flag(*state);
        std::unique_lock lock(state->recorder_lock);
        const auto status = state->recorder->status();
        if (has_recording(status.state)) {
            log::info(kTarget, "ukončuji: zavírám nahrávku {}",
                      status.rec_id ? "Some(\"" + *status.rec_id + "\")" : std::string("None"));
            const auto t0 = std::chrono::steady_clock::now();
            auto row = state->recorder->stop();
            lock.unlock();
            state->auto_started.store(false);
            if (!row) {
                log::warn(kTarget, "ukončuji: nahrávku nelze uzavřít: {}", row.error().display());
            } else {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0);
                log::info(kTarget, "ukončuji: nahrávka {} je ve frontě ({} ms)", row->id,
                          ms.count());
            }
        }
    }
    app.shell().request_exit(0);
}

void request_quit(App& app) {
    if (!begin_shutdown(app)) app.shell().request_exit(0);
}

std::string signal_quit_line(int signal) {
    switch (signal) {
        case SIGTERM:
            return "ukončuji na signál SIGTERM";
        case SIGINT:
            return "ukončuji na signál SIGINT";
        case SIGHUP:
            return "ukončuji na signál SIGHUP";
    }
    return fmt::format("ukončuji na signál {}", signal);
}

bool on_exit_requested(App& app, std::optional<int> code) {
    if (!code) return true;
    return begin_shutdown(app);
}

void on_loop_exit(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    // The process leaves right after the loop, without destructors: the worker is stopped and
    // joined here (or let go after its grace time), so that no finished thread is left unjoined.
    std::optional<UploaderHandle> worker;
    state->uploader.with([&worker](std::optional<UploaderHandle>& handle) {
        worker = std::exchange(handle, std::nullopt);
    });
    if (worker) stop_uploader(std::move(*worker));
}

}  // namespace kelvarin::app
