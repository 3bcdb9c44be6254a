#include "events.hpp"

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/json.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/overloaded.hpp"
#include "token.hpp"
#include "upload_text.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kApp;

Json event_value(const Event& event) {
    Json j = Json::object();
    j["type"] = std::string(event_tag(event));
    std::visit(overloaded{
                   [&](const event::StateChanged& e) {
                       j["state"] = recorder_phase_text(e.state);
                       j["rec_id"] = json_text(e.rec_id);
                       j["elapsed_ms"] = e.elapsed_ms ? Json(*e.elapsed_ms) : Json(nullptr);
                   },
                   [&](const event::RecordingQueued& e) { j["rec_id"] = e.rec_id; },
                   [&](const event::UploadStarted& e) { j["rec_id"] = e.rec_id; },
                   [&](const event::Uploaded& e) {
                       j["rec_id"] = e.rec_id;
                       j["server_id"] = e.server_id;
                   },
                   [&](const event::Published& e) {
                       j["rec_id"] = e.rec_id;
                       j["title"] = e.title;
                       j["web_url"] = e.web_url;
                   },
                   [&](const event::UploadRetry& e) {
                       j["rec_id"] = e.rec_id;
                       j["attempts"] = e.attempts;
                       j["error"] = e.error;
                   },
                   [&](const event::UploadFailed& e) {
                       j["rec_id"] = e.rec_id;
                       j["error"] = e.error;
                   },
                   [&](const event::RecordingDropped& e) {
                       j["rec_id"] = e.rec_id;
                       j["reason"] = e.reason;
                   },
                   [&](const event::RecordingRekeyed& e) {
                       j["old_id"] = e.old_id;
                       j["new_id"] = e.new_id;
                   },
                   [&](const event::Unpaired&) {},
               },
               event);
    return j;
}

void apply_to_status(StatusCache& s, const Event& event) {
    std::visit(overloaded{
                   [&](const event::StateChanged& e) {
                       s.state = e.state;
                       s.elapsed_ms = e.elapsed_ms.value_or(0);
                       if (e.state != RecorderPhase::Idle) {
                           s.problem = false;
                           s.problem_text.reset();
                       }
                   },
                   [&](const event::RecordingQueued&) {},
                   [&](const event::UploadStarted&) { s.uploading = true; },
                   [&](const event::Uploaded&) { s.uploading = false; },
                   [&](const event::Published&) { s.uploading = false; },
                   [&](const event::UploadRetry&) { s.uploading = false; },
                   [&](const event::UploadFailed&) {
                       s.uploading = false;
                       s.problem = true;
                   },
                   [&](const event::RecordingDropped&) { s.uploading = false; },
                   [&](const event::RecordingRekeyed&) { s.uploading = false; },
                   // The rejected upload announced itself as started; nothing uploads now.
                   [&](const event::Unpaired&) { s.uploading = false; },
               },
               event);
}

}  // namespace

std::string event_json(const Event& event) {
    return write_json(event_value(event));
}

void forward_recorder_event(App& app, Event event) {
    if (auto state = app.try_app_state()) {
        state->status.with([&](StatusCache& s) { apply_to_status(s, event); });
        if (std::holds_alternative<event::StateChanged>(event)) state->tick_bell.ring();
    }
    if (const auto* e = std::get_if<event::Published>(&event)) {
        // The address stays in the text; a click opens it where the daemon takes actions.
        show_notification(app, "Zápis ze schůzky je hotový", e->title + "\n" + e->web_url,
                          e->web_url);
    } else if (const auto* e = std::get_if<event::UploadFailed>(&event)) {
        show_notification(app, "Nahrávku se nepodařilo odeslat", stored_error_user_text(e->error));
    } else if (const auto* e = std::get_if<event::RecordingDropped>(&event)) {
        log::info(kTarget, "nahrávka opustila frontu: {}", e->reason);
    } else if (const auto* e = std::get_if<event::Unpaired>(&event)) {
        if (auto state = app.try_app_state()) {
            if (mark_unpaired_if_current(*state, e->generation)) {
                log::warn(kTarget, "server odmítl device token — přecházím do stavu nespárováno");
                show_notification(app, "Kelvarin Recorder",
                                  "Zařízení bylo odpojeno, spáruj ho prosím znovu.");
            }
        }
    }
    try {
        app.shell().emit("recorder-event", event_json(event));
    } catch (const std::exception& ex) {
        log::debug(kTarget, "event se nepodařilo poslat do okna: {}", ex.what());
    }
    refresh_tray(app);
}

EventSink make_event_sink(App& app) {
    App* handle = &app;
    return EventSink([handle](Event e) { forward_recorder_event(*handle, std::move(e)); });
}

}  // namespace kelvarin::app
