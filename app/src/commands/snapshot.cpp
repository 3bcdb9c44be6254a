// get_state: what the main window shows outside the recordings list.
#include <mutex>

#include "commands/table.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/core/version.hpp"

namespace kelvarin::app::commands {

Outcome get_state(App& app, const Arg&) {
    const std::shared_ptr<AppState> st = app.try_app_state();
    if (!st) return std::unexpected(std::string(kAppNotReady));

    // Step by step, one lock at a time; a stop holding the recorder for a whole join must not
    // hold up the page, so the recorder is only tried and the tick's values stand in.
    const StatusSnapshot cached = status_snapshot(*st);
    RecorderPhase state = cached.state;
    std::optional<std::string> rec_id;
    auto elapsed_ms = static_cast<std::int64_t>(cached.elapsed_ms);
    Levels levels{kSilenceDb, kSilenceDb};
    {
        std::unique_lock lock(st->recorder_lock, std::try_to_lock);
        if (lock.owns_lock() && st->recorder) {
            RecorderStatus status = st->recorder->status();
            state = status.state;
            rec_id = std::move(status.rec_id);
            elapsed_ms = static_cast<std::int64_t>(status.elapsed_ms);
            levels = st->recorder->segment_recorder().levels();
        }
    }
    const bool paired = st->paired.load();
    const std::optional<Account> account = st->account.get();
    const std::string server_url = st->server_url_copy();
    const AutoMode mode = st->auto_mode.get();
    const bool autostart = st->autostart.load();
    const auto onboarding = get_setting(st->db, "onboarding_done");
    const bool onboarding_done = onboarding && onboarding->has_value();
    const std::optional<std::string> warning = current_warning(*st);

    Json j = Json::object();
    j["state"] = recorder_phase_text(state);
    j["rec_id"] = json_text(rec_id);
    j["elapsed_ms"] = elapsed_ms;
    Json lv = Json::object();
    lv["mic_db"] = json_f32(levels.mic_db);
    lv["system_db"] = json_f32(levels.system_db);
    j["levels"] = std::move(lv);
    j["paired"] = paired;
    if (account) {
        Json a = Json::object();
        a["email"] = account->email;
        a["name"] = json_text(account->name);
        j["account"] = std::move(a);
    } else {
        j["account"] = nullptr;
    }
    j["server_url"] = server_url;
    j["auto_mode"] = auto_mode_text(mode);
    j["autostart"] = autostart;
    j["onboarding_done"] = onboarding_done;
    j["uploading"] = cached.uploading;
    j["problem"] = cached.problem;
    j["warning"] = json_text(warning);
    j["app_version"] = kAppVersion;
    j["dev_build"] = false;
    return j;
}

}  // namespace kelvarin::app::commands
