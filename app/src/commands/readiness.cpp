// Readiness commands: the report of microphone, system audio and meeting detection.
#include "commands/forms.hpp"
#include "commands/table.hpp"
#include "kelvarin/capture/permissions.hpp"

namespace kelvarin::app::commands {
namespace {

constexpr const char* kNoPrivacySettings = "Na tomto systému se nastavení soukromí neotevírá.";

}  // namespace

// Nothing has to be granted on Linux: both build a fresh report and ignore their argument.
Outcome permissions_status(App&, const Arg&) {
    return report_json(capture::permissions_report());
}

Outcome request_permissions(App&, const Arg&) {
    return report_json(capture::permissions_report());
}

Outcome open_privacy_settings(App&, const Arg&) {
    return std::unexpected(std::string(kNoPrivacySettings));
}

}  // namespace kelvarin::app::commands
