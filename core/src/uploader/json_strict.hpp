// Strict decoding of server replies: one JSON value and nothing but white space after it, no
// key twice in any object; unknown keys are left to the caller to ignore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvarin::json_strict {

// The parsed value, or none for text that breaks the rule above.
std::optional<nlohmann::json> parse(std::string_view text);

// Field readers for an object: false when the field breaks its type rule. A required field
// must be present with its type; an optional one may also be missing or null.
bool required_string(const nlohmann::json& obj, const char* key, std::string& out);
bool optional_string(const nlohmann::json& obj, const char* key, std::optional<std::string>& out);
bool optional_int64(const nlohmann::json& obj, const char* key, std::optional<std::int64_t>& out);

}  // namespace kelvarin::json_strict
