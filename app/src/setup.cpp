#include "setup.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "autostart_default.hpp"
#include "datadir.hpp"
#include "detection.hpp"
#include "events.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/pairing.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/recorder.hpp"
#include "kelvarin/core/thread.hpp"
#include "kelvarin/core/uploader.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/version.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "token.hpp"
#include "tray.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kApp;
constexpr const char* kServerRefused =
    "Uložená adresa serveru není platná, zařízení proto není spárované. Zadej adresu svého "
    "serveru a spáruj zařízení znovu.";

}  // namespace

std::string redact_url(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

std::expected<PrepareOutcome, std::string> prepare_startup(Prepared& out, std::string_view app_id,
                                                           std::string_view product) {
    const EnvLevel env = parse_log_env(std::getenv(kLogEnv));
    if (env.complaint) std::fputs(env.complaint->c_str(), stderr);
    auto dir = resolve_data_dir(app_id);
    if (!dir) return std::unexpected(dir.error());
    out.data_dir = *dir;
    const auto db_path = out.data_dir / kDbFileName;
    const auto log_dir = out.data_dir / kLogDirName;
    // Only the data directory (and its missing parents) is created before the checks; what
    // belongs to someone else is refused before anything is written into it.
    (void)real_fs().make_dirs(out.data_dir, 0700);
    const auto logs = log_files(log_dir, product);
    if (auto refusal = first_refusal({out.data_dir, db_path, log_dir, logs[0], logs[1]})) {
        return std::unexpected(*refusal);
    }
    create_data_dirs(out.data_dir);
    const LogStart log_start = init_logging(log_dir, product, env.level);
    if (log_start.refusal) return std::unexpected(*log_start.refusal);
    if (log_start.problem) log::warn(kTarget, "log soubor nelze otevřít: {}", *log_start.problem);
    out.data_dir_problem = prepare_data_dir(out.data_dir, db_path);
    // The store itself is checked on the descriptors it is opened with (QueueDb::open).
    auto lock = take_instance_lock(out.data_dir);
    switch (lock.outcome) {
        case InstanceLock::Outcome::Acquired:
            out.instance_lock = std::move(lock.fd);
            out.instance_dir_lock = std::move(lock.dir_fd);
            break;
        case InstanceLock::Outcome::HeldElsewhere:
            log::info(kTarget, "{} už běží nad {}, končím", product, out.data_dir.string());
            return PrepareOutcome::OtherInstance;
        case InstanceLock::Outcome::Failed:
            return std::unexpected(lock.error);
    }
    return PrepareOutcome::Ready;
}

namespace {

// Runs a thread body so that its failures end in the log, never in a terminate. Named, so that
// top -H and /proc tell the threads apart.
using Spawn = std::function<void(std::string, std::function<void()>)>;
Spawn guarded_spawner(SetupEnv& env) {
    if (!env.spawn) {
        env.spawn = [](std::string name, std::function<void()> body) {
            DeadlineThread::spawn(std::move(name), kTarget, std::move(body)).detach();
        };
    }
    return [spawn = env.spawn](std::string name, std::function<void()> body) {
        spawn(name, [name, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                log::error(kTarget, "vlákno {} selhalo: {}", name, e.what());
            } catch (...) {
                log::error(kTarget, "vlákno {} selhalo", name);
            }
        });
    };
}

// Joins and queues what a crash left unfinished, and says so once.
void recover_after_crash(App& app, const QueueDb& db, const std::filesystem::path& data_dir,
                         const SegmentJoiner& joiner) {
    auto recovered = recover_orphans(db, data_dir, joiner);
    if (!recovered) {
        log::warn(kTarget, "obnova osiřelých nahrávek selhala: {}", recovered.error().display());
        return;
    }
    if (recovered->empty()) return;
    std::vector<std::string> quoted;
    for (const auto& id : *recovered)
        quoted.push_back("\"" + id + "\"");
    log::info(kTarget, "obnoveno {} nahrávek po pádu: [{}]", recovered->size(),
              fmt::join(quoted, ", "));
    show_notification(
        app, "Kelvarin Recorder",
        fmt::format("Po neočekávaném ukončení jsem obnovil {} nahrávek a odesílám je.",
                    recovered->size()));
}

struct StoredSettings {
    std::string server_url;
    bool url_refused = false;
    AutoMode auto_mode = AutoMode::Auto;
    std::optional<std::string> token;
};

// The server address, the reaction to a meeting and the device token as stored.
StoredSettings read_stored_settings(const QueueDb& db, const std::string& default_server_url) {
    StoredSettings out;
    out.server_url = default_server_url;
    if (auto stored = get_setting(db, "server_url"); stored && *stored) {
        // An address the address rules refuse (stored by an earlier build, or by hand) could
        // carry credentials or cut requests short: it counts as none and goes nowhere.
        if (pairing_base_url(**stored)) {
            out.server_url = **stored;
        } else {
            log::warn(kTarget, "uložená adresa serveru {} není platná, používám výchozí",
                      redact_url(utf8::lossy(**stored)));
            out.url_refused = true;
        }
    }
    if (auto stored = get_setting(db, "auto_mode"); stored && *stored) {
        out.auto_mode = parse_auto_mode(**stored).value_or(AutoMode::Auto);
    }
    if (auto stored = get_setting(db, "device_token"); !stored) {
        log::warn(log::target::kApp, "čtení device tokenu selhalo: {}", stored.error().display());
    } else if (*stored && !utf8::trim_space(**stored).empty()) {
        out.token = **stored;
    }
    if (out.url_refused && out.token) {
        // A token belongs to the server that issued it, never to the default one. Both stay
        // stored: the user's data is not ours to delete.
        log::warn(kTarget, "device token patří odmítnuté adrese serveru, nikam ho neposílám");
        out.token.reset();
    }
    return out;
}

// The worker threads, in their order: detection, tick, the token check (with a token), the
// version check and the autostart default.
std::optional<std::string> start_workers(App& app, capture::PlatformBundle& bundle,
                                         const SetupEnv& env, const Spawn& spawn, bool token) {
    try {
        DetectionContext ctx{std::move(bundle.detectors), bundle.title_unavailable_reason,
                             bundle.mic_hint_slot, bundle.obstacle_slot};
        auto shared_ctx = std::make_shared<DetectionContext>(std::move(ctx));
        App* handle = &app;
        spawn("detekce", [handle, shared_ctx, timing = env.detection_timing] {
            detection_loop(*handle, std::move(*shared_ctx), timing);
        });
        spawn("tick", [handle, timing = env.tick_timing] { tick_loop(*handle, timing); });
        if (token) spawn("token", [handle] { check_token_at_startup(*handle); });
        if (env.version_check)
            spawn("verze", [handle, check = env.version_check] { check(*handle); });
        spawn("autostart", [handle] { default_autostart_once(*handle); });
    } catch (const std::system_error& e) {
        return fmt::format("vlákno nelze spustit: {}", e.what());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> setup_app(App& app, const Prepared& prepared,
                                     const std::vector<std::string>& argv, SetupEnv env) {
    const Spawn spawn = guarded_spawner(env);
    const bool minimized = std::any_of(argv.begin() + (argv.empty() ? 0 : 1), argv.end(),
                                       [](const std::string& a) { return a == "--minimized"; });
    const auto& data_dir = prepared.data_dir;
    auto db = QueueDb::open(data_dir / kDbFileName);
    if (!db) return db.error().display();
    log::info(kTarget, "Kelvarin Recorder {} startuje, data v {}", kAppVersion, data_dir.string());

    capture::PlatformBundle bundle = env.platform();
    auto joiner = bundle.recorder->joiner();
    log::info(kTarget, "capture vrstva: segmenty .{}", joiner->extension());
    recover_after_crash(app, *db, data_dir, *joiner);

    const StoredSettings stored = read_stored_settings(*db, env.default_server_url);
    log::debug(kTarget, "server {}", redact_url(stored.server_url));
    auto api = ApiClient::create(stored.server_url);
    if (!api) return api.error().display();
    api->set_token(stored.token);

    EventSink sink = make_event_sink(app);
    auto recorder = std::make_unique<Recorder>(data_dir, *db, std::move(bundle.recorder), sink);
    UploaderHandle uploader = start_uploader(*db, *api, sink, UploaderConfig{.data_dir = data_dir});
    const bool autostart = autostart_enabled(app);

    auto state = std::make_shared<AppState>(data_dir, *db, *api);
    state->capture_error = bundle.capture_error;
    state->recorder = std::move(recorder);
    state->capture_handle = bundle.manual_signal;
    state->joiner = joiner;
    if (bundle.recording_flag) state->recording_flag = bundle.recording_flag;
    state->uploader.set(std::move(uploader));
    state->server_url.set(stored.server_url);
    state->auto_mode.set(stored.auto_mode);
    state->paired.store(api->has_token());
    state->autostart.store(autostart);
    if (stored.url_refused)
        state->status.with([](StatusCache& s) { s.server_problem = kServerRefused; });
    app.manage(state);

    if (prepared.data_dir_problem) {
        log::error(kTarget, "{}", *prepared.data_dir_problem);
        state->status.with([&](StatusCache& s) {
            s.problem_text = prepared.data_dir_problem;
            s.data_dir_problem = prepared.data_dir_problem;
        });
        show_notification(app, "Kelvarin Recorder", *prepared.data_dir_problem);
    }
    if (state->capture_error)
        show_notification(app, "Nahrávání není k dispozici", *state->capture_error);

    if (auto err = build_tray(app)) return err;
    if (auto err = start_workers(app, bundle, env, spawn, stored.token.has_value())) return err;
    if (!minimized) show_main_window(app);
    return std::nullopt;
}

}  // namespace kelvarin::app
