// What the readiness report is made of and how it is worded, apart from the probes that
// gather it (permissions_report), so that each wording can be shown without a real desktop.
#pragma once

#include <optional>
#include <string>

#include "kelvarin/capture/permissions.hpp"
#include "kelvarin/capture/tools.hpp"
#include "pactl.hpp"
#include "session.hpp"

namespace kelvarin::capture {

// A level as the report's JSON writes it: the shortest text that reads back as the same float,
// always with a fraction or exponent; null when it is not finite.
std::string float_json(float value);

// What the report is made of; `permissions_report` gathers it, `build_permissions_report` words it.
struct ReadinessInputs {
    SoundTools tools;
    TitleStrategy strategy;
    // Set when none of the strategy's sources could be opened: the detection detail then.
    std::optional<std::string> titles_unreadable;
    // The server's answer, or why it could not be asked (pactl missing, `pactl info` failing).
    std::optional<PactlInfo> info;
    std::optional<std::string> server_unasked;
    std::optional<DevicePlan> plan;
};

PermissionReport build_permissions_report(const ReadinessInputs& inputs);

}  // namespace kelvarin::capture
