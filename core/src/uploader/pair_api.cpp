// The requests that need no device token: the pairing's start and poll, and the version check.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kelvarin/core/api.hpp"
#include "kelvarin/core/utf8.hpp"
#include "uploader/http.hpp"
#include "uploader/json_strict.hpp"

namespace kelvarin {

namespace {

constexpr std::string_view kPairStartPath = "/api/pair/start";
constexpr std::string_view kPairPollPath = "/api/pair/poll";
constexpr std::string_view kAppVersionPath = "/api/app-version";
constexpr const char* kNoToken = "approved pairing without device_token";

// Keys in byte order (std::map), compact, invalid UTF-8 replaced.
std::string sorted_json(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using json_strict::field;

constexpr json_strict::Field<PairStart> kPairStartFields[] = {
    field<&PairStart::code>("code"),
    field<&PairStart::poll_secret>("poll_secret"),
    field<&PairStart::verify_url>("verify_url"),
    field<&PairStart::expires_in>("expires_in"),
};

struct PollBody {
    std::string status;
    std::optional<std::int64_t> device_id;
    std::optional<PollUser> user;
    std::optional<std::string> device_token;
};

constexpr json_strict::Field<PollUser> kPollUserFields[] = {
    field<&PollUser::email>("email"),
    field<&PollUser::name>("name"),
};

constexpr json_strict::Field<PollBody> kPollFields[] = {
    field<&PollBody::status>("status"),
    field<&PollBody::device_id>("device_id"),
    field<&PollBody::device_token>("device_token"),
    json_strict::record_field<&PollBody::user, kPollUserFields>("user"),
};

constexpr json_strict::Field<VersionBody> kVersionFields[] = {
    field<&VersionBody::version>("version"),
    field<&VersionBody::url>("url"),
};

std::optional<PairStart> decode_pair_start(const std::string& text) {
    return json_strict::decode(text, kPairStartFields);
}
std::optional<PollBody> decode_poll(const std::string& text) {
    return json_strict::decode(text, kPollFields);
}
std::optional<VersionBody> decode_version(const std::string& text) {
    return json_strict::decode(text, kVersionFields);
}

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

template <class T, class Decode>
std::expected<T, ApiError> pairing_reply(std::expected<HttpResult, TransportError> result,
                                         Decode decode) {
    if (!result) return std::unexpected(ApiError{ApiError::Network{result.error().message}});
    auto reply = finish_reply<T>(std::move(*result), decode);
    if (!reply) {
        if (const auto* s = reply.error().template get<ApiError::Server>(); s && s->status == 410) {
            return std::unexpected(ApiError{ApiError::PairingGone{}});
        }
    }
    return reply;
}

}  // namespace

std::expected<PairStart, ApiError> ApiClient::pair_start(std::string_view device_name,
                                                         std::string_view app_version,
                                                         std::string_view platform) const {
    nlohmann::json body;
    body["app_version"] = std::string(app_version);
    body["device_name"] = std::string(device_name);
    body["platform"] = std::string(platform);
    HttpRequest req;
    req.method = "POST";
    req.url = base_url() + std::string(kPairStartPath);
    req.json_body = sorted_json(body);
    req.head_limit = options_.request_timeout;
    req.body_limit = options_.request_timeout;
    return pairing_reply<PairStart>(http_->perform(req), decode_pair_start);
}

std::expected<std::optional<PairApproved>, ApiError> ApiClient::pair_poll(
    std::string_view poll_secret) const {
    nlohmann::json body;
    body["poll_secret"] = std::string(poll_secret);
    HttpRequest req;
    req.method = "POST";
    req.url = base_url() + std::string(kPairPollPath);
    req.json_body = sorted_json(body);
    req.head_limit = options_.request_timeout;
    req.body_limit = options_.request_timeout;
    auto reply = pairing_reply<PollBody>(http_->perform(req), decode_poll);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status == "pending") return std::optional<PairApproved>();
    if (reply->status == "approved") {
        // A token that every later request would send blank, or could not send at all, is
        // no pairing.
        if (!reply->device_token || is_blank(*reply->device_token) ||
            !valid_header_value(*reply->device_token)) {
            return std::unexpected(ApiError{ApiError::Decode{kNoToken}});
        }
        return std::optional<PairApproved>(
            PairApproved{std::move(*reply->device_token), std::move(reply->user)});
    }
    return std::unexpected(
        ApiError{ApiError::Decode{"unknown pairing status " + utf8::quoted(reply->status)}});
}

std::expected<VersionBody, std::string> fetch_app_version(std::string_view server_url,
                                                          std::chrono::milliseconds limit) {
    while (!server_url.empty() && server_url.back() == '/')
        server_url.remove_suffix(1);
    auto pool = HttpPool::create();
    if (!pool) return std::unexpected(pool.error());
    HttpRequest req;
    req.url = std::string(server_url) + std::string(kAppVersionPath);
    req.total_limit = limit;
    auto result = (*pool)->perform(req);
    if (!result) return std::unexpected(result.error().message);
    const auto& reply = result->reply;
    if (reply.status < 200 || reply.status > 299) {
        return std::unexpected(fmt::format("HTTP {}", reply.status));
    }
    if (!reply.body) return std::unexpected(result->body_error);
    auto body = decode_version(*reply.body);
    if (!body) return std::unexpected(std::string("error decoding response body"));
    return std::move(*body);
}

}  // namespace kelvarin
