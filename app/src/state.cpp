#include "kelvarin/app/state.hpp"

#include <algorithm>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin::app {

std::string_view auto_mode_text(AutoMode mode) {
    switch (mode) {
        case AutoMode::Auto:
            return "auto";
        case AutoMode::Ask:
            return "ask";
        case AutoMode::Off:
            return "off";
    }
    return "auto";
}

std::optional<AutoMode> parse_auto_mode(std::string_view text) {
    const std::string lower = utf8::ascii_lower(utf8::trim_space(text));
    if (lower == "auto") return AutoMode::Auto;
    if (lower == "ask") return AutoMode::Ask;
    if (lower == "off") return AutoMode::Off;
    return std::nullopt;
}

}  // namespace kelvarin::app
