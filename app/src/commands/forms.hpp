// The JSON forms of the values that commands return: a recording row, the readiness report.
#pragma once

#include <vector>

#include "kelvarin/app/json.hpp"
#include "kelvarin/capture/permissions.hpp"
#include "kelvarin/core/store.hpp"

namespace kelvarin::app::commands {

// The 15 columns in schema order, every key present (absent values null).
Json recording_json(const RecordingRow& row);
Json recordings_json(const std::vector<RecordingRow>& rows);

Json report_json(const capture::PermissionReport& report);

}  // namespace kelvarin::app::commands
