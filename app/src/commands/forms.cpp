#include "commands/forms.hpp"

#include "upload_text.hpp"

namespace kelvarin::app::commands {
namespace {

Json opt_int(const std::optional<std::int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json recording_json(const RecordingRow& row) {
    Json j = Json::object();
    j["id"] = row.id;
    j["started_at_ms"] = row.started_at_ms;
    j["duration_ms"] = opt_int(row.duration_ms);
    j["title_hint"] = json_text(row.title_hint);
    j["file_path"] = json_text(row.file_path);
    j["file_size"] = opt_int(row.file_size);
    j["state"] = std::string(row_state_text(row.state));
    j["server_id"] = json_text(row.server_id);
    j["web_url"] = json_text(row.web_url);
    j["upload_attempts"] = row.upload_attempts;
    j["next_attempt_at"] = row.next_attempt_at;
    // The store keeps the technical text; the page shows what the user can read.
    j["last_error"] = json_text(
        row.last_error ? std::optional(stored_error_user_text(*row.last_error)) : std::nullopt);
    j["uploaded_at"] = opt_int(row.uploaded_at);
    j["published_at"] = opt_int(row.published_at);
    j["created_at"] = row.created_at;
    return j;
}

Json recordings_json(const std::vector<RecordingRow>& rows) {
    Json list = Json::array();
    for (const RecordingRow& row : rows)
        list.push_back(recording_json(row));
    return list;
}

Json report_json(const capture::PermissionReport& report) {
    Json items = Json::array();
    for (const capture::PermissionItem& item : report.items) {
        Json i = Json::object();
        i["key"] = item.key;
        i["label"] = item.label;
        i["state"] = item.state;
        i["detail"] = json_text(item.detail);
        i["can_request"] = item.can_request;
        i["can_open_settings"] = item.can_open_settings;
        i["optional"] = item.optional;
        items.push_back(std::move(i));
    }
    Json j = Json::object();
    j["os_supported"] = report.os_supported;
    j["os_version"] = report.os_version;
    j["items"] = std::move(items);
    j["message"] = json_text(report.message);
    j["ready"] = report.ready;
    j["mic_peak_db"] = json_f32(report.mic_peak_db);
    j["sys_peak_db"] = json_f32(report.sys_peak_db);
    return j;
}

}  // namespace kelvarin::app::commands
