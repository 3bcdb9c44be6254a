// The one JSON writer of every command reply, UI event and pairing event: values are built as
// ordered JSON (keys in the order they are set, absent values as null) and written compactly
// with fixed rules, so the pages and the tests see the same bytes every time:
// - strings: `"` and `\` escaped; U+0000..U+001F as \b \t \n \f \r or \u00xx (lower-case
//   hex); everything else raw UTF-8, `/` unescaped; invalid UTF-8 becomes U+FFFD;
// - integers in plain decimal; doubles in their shortest round-trip digits, always with a
//   fraction or an exponent ("-120.0", "-18.299999237060547", "1e16", "-3.4028235e38").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvarin::app {

using Json = nlohmann::ordered_json;

std::string write_json(const Json& value);

// A 32-bit level as its own shortest decimal ("-18.3"); null when not finite. For command
// results (state snapshot, readiness, test recording).
Json json_f32(float value);
// A 32-bit level widened to a double ("-18.299999237060547"); null when not finite. For ticks.
Json json_f32_wide(float value);
// A text or null.
Json json_text(const std::optional<std::string>& text);

}  // namespace kelvarin::app
