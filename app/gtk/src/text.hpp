// Pure pieces of the shell, kept apart from GTK so that they are table-tested without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::gtk {

// The origin of our pages; nothing else is ever loaded or allowed to send commands.
inline constexpr std::string_view kPageOrigin = "kelvarin://app/";
inline constexpr const char* kScheme = "kelvarin";
inline constexpr const char* kResourcePrefix = "/kelvarin/app/";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; media-src 'self' data:; style-src 'self' "
    "'unsafe-inline'; "
    "script-src 'self'";

// A command, reply or payload cut to what the trace log shows of it.
std::string clip(std::string_view text);

// `&`, `<` and `>` as entities, for notification servers that read body markup.
std::string markup_escape(std::string_view text);

// The asset name of a kelvarin://app/ address ("index.html"), or none for any other address
// and for names that are not one flat file name.
std::optional<std::string> page_asset(std::string_view uri);
// Content type by extension ("text/html; charset=utf-8", ...).
std::string mime_type(std::string_view asset);

// The reply envelope the bridge script unpacks: {"ok":true,"value":<json>} or
// {"ok":false,"error":"<text>"}.
std::string envelope_ok(std::string_view value_json);
std::string envelope_err(std::string_view text);

// An icon name that differs for every picture, so that tray hosts never show a cached one.
std::string icon_name(std::string_view app_name, const std::vector<std::uint8_t>& rgba,
                      std::uint32_t width, std::uint32_t height);

// The script defined in every page before its own scripts run: window.__KELVARIN__.
extern const char* const kBridgeScript;
// The function body that delivers one UI event; `n` is the event name, `p` the payload text.
extern const char* const kEmitFunction;

}  // namespace kelvarin::gtk
