/*
 * Parses an upload error's English text back into the ApiError that wrote it, then lets
 * api_error_text word it for the user. A text that fits no known form must parse to none, because
 * only then does the caller hand it back unchanged.
 */
#include "upload_text.hpp"

#include <charconv>
#include <optional>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/user_text.hpp"

namespace kelvarin::app {
namespace {

// The inverse of ApiError::display, for the forms it writes.
std::optional<ApiError> parse_display(std::string_view text) {
    auto after = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!text.starts_with(prefix)) return std::nullopt;
        return std::string(text.substr(prefix.size()));
    };
    if (text == "unauthorized: device token rejected") return ApiError(ApiError::Unauthorized{});
    if (text == "pairing expired or denied") return ApiError(ApiError::PairingGone{});
    if (auto rest = after("server error ")) {
        // "{status} ({code})"
        std::uint16_t status = 0;
        // Both pointers and tail look into the string that rest owns, so rest must stay untouched
        // until the code has been copied out.
        const char* begin = rest->data();
        auto [end, ec] = std::from_chars(begin, begin + rest->size(), status);
        std::string_view tail(end, static_cast<std::size_t>(begin + rest->size() - end));
        // A status above 65535 does not fit and ends here too, as does a missing number.
        if (ec != std::errc() || end == begin || !tail.starts_with(" (") || !tail.ends_with(")")) {
            return std::nullopt;
        }
        ApiError::Server server;
        server.status = status;
        // Drops " (" and ")": from "503 (busy)" the tail is " (busy)", 7 characters, and substr(2,
        // 4) gives "busy".
        server.code = std::string(tail.substr(2, tail.size() - 3));
        return ApiError(std::move(server));
    }
    if (auto rest = after("network: ")) return ApiError(ApiError::Network{std::move(*rest)});
    if (auto rest = after("unexpected response: ")) {
        return ApiError(ApiError::Decode{std::move(*rest)});
    }
    if (auto rest = after("io: ")) return ApiError(ApiError::Io{IoError::other(std::move(*rest))});
    return std::nullopt;
}

}  // namespace

std::string stored_error_user_text(std::string_view stored) {
    if (auto error = parse_display(stored)) return api_error_text(std::move(*error));
    return std::string(stored);
}

}  // namespace kelvarin::app
