// Client of the server API: the shared base address and device token, the requests of the
// upload worker (account, upload, recording status) and the rules that turn replies into
// ApiError values. Nothing here throws, logs or retries; callers decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/fd.hpp"

namespace kelvarin {

// Limits of one request: the reply head, then (counted from the start of the read) the body.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
// The upload is bounded as a whole: connecting, sending the form, head and body. The bound
// grows with the file: at least the file's size at kUploadMinRate, so that a slow uplink can
// still finish a long recording.
inline constexpr std::chrono::milliseconds kUploadTimeout{900'000};
inline constexpr std::uint64_t kUploadMinRate = 16u * 1024;  // bytes per second
// An upload whose body is still being handed over, and that sends and receives nothing for
// this long, has stalled. After the whole body is handed over only the upload's own limit
// bounds the wait for the reply.
inline constexpr std::chrono::milliseconds kUploadStallTimeout{60'000};
// The upload socket's send buffer: small enough that bytes handed to the kernel are close to
// bytes the server has read, so that a slow reader is not taken for a stalled one.
inline constexpr int kUploadSendBuffer = 256 * 1024;
// The version check's own client: one limit for the whole request.
inline constexpr std::chrono::milliseconds kVersionCheckTimeout{10'000};
// Reply bodies beyond this are not read (a 2xx is then a decode failure).
inline constexpr std::size_t kMaxReplyBody = 16u * 1024 * 1024;
// Largest Retry-After delay honoured, in seconds.
inline constexpr std::uint64_t kMaxRetryAfterS = 21'600;

// Trims Unicode white space at both ends, then removes every trailing "/".
std::string normalize_base_url(std::string_view text);

// Reply of GET /api/me.
struct Me {
    std::string email;
    std::optional<std::string> name;
    std::string device_name;
    bool operator==(const Me&) const = default;
};

// Reply of POST /api/pair/start.
struct PairStart {
    std::string code;
    std::string poll_secret;
    std::string verify_url;
    std::int64_t expires_in = 0;
    bool operator==(const PairStart&) const = default;
};

// The account that approved a pairing code, as the poll reply names it.
struct PollUser {
    std::optional<std::string> email;
    std::optional<std::string> name;
    bool operator==(const PollUser&) const = default;
};

// An approved pairing: the device token is neither blank nor unfit for a header.
struct PairApproved {
    std::string device_token;
    std::optional<PollUser> user;
    bool operator==(const PairApproved&) const = default;
};

// Reply of GET /api/app-version.
struct VersionBody {
    std::optional<std::string> version;
    std::optional<std::string> url;
    bool operator==(const VersionBody&) const = default;
};

// Asks `server_url` (trailing "/" removed, nothing else changed) for the latest version on a
// client of its own, without a token, within `limit`. Error: the failure's text ("HTTP {}"
// for a status outside 2xx).
std::expected<VersionBody, std::string> fetch_app_version(
    std::string_view server_url, std::chrono::milliseconds limit = kVersionCheckTimeout);

// Metadata part of an upload; keys of its JSON form follow this declaration order.
struct UploadMeta {
    std::string client_id;
    std::int64_t started_at = 0;
    std::int64_t duration_ms = 0;
    std::optional<std::string> title_hint;
    std::string platform;
    std::string app_version;
};
// The recording's file as the upload sends it: opened (and judged) by the caller, and the
// file name the audio part carries.
struct UploadFile {
    UniqueFd fd;
    std::string name;
};
// Compact JSON text of the meta part; an absent title leaves its key out.
std::string upload_meta_json(const UploadMeta& meta);
// Content type of the audio part from the file name's extension.
std::string_view upload_content_type(std::string_view file_name);

// Reply of a successful upload.
struct UploadBody {
    std::string id;
    std::string status;
    bool operator==(const UploadBody&) const = default;
};

// Reply of GET /api/recordings/{id}.
struct StatusResponse {
    std::string id;
    std::string status;
    std::string title;
    std::string web_url;
    std::optional<std::string> error;
    bool operator==(const StatusResponse&) const = default;
};

// A received reply as the error rules see it: status, the final head's headers in order
// (raw values) and the body, absent when it could not be read whole.
struct HttpReply {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

// Reason phrase of a status, none for a status without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);
// A Retry-After value as whole seconds (capped); none for anything but a plain number.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// Turns a reply whose status lies outside 200..299 into its error; cannot fail.
ApiError api_error_from_response(HttpReply reply);

// The shared, mutable part of a client: base address and device token. `generation` counts
// every change of the token, so that a reply can be matched to the credentials it was asked
// under: a late 401 for a replaced token must not forget the new one.
struct ApiAuth {
    mutable std::shared_mutex lock;
    std::string base_url;
    std::optional<std::string> token;
    std::uint64_t generation = 0;
};

// Tunables of a client; the defaults are the product's.
struct ApiClientOptions {
    std::chrono::milliseconds request_timeout = kRequestTimeout;
    std::chrono::milliseconds upload_timeout = kUploadTimeout;
    std::uint64_t upload_min_rate = kUploadMinRate;
    std::chrono::milliseconds upload_stall_timeout = kUploadStallTimeout;
    int upload_send_buffer = kUploadSendBuffer;
};

// The whole-exchange limit of uploading `file_size` bytes (negative: unknown): the larger of
// `options.upload_timeout` and the time the file takes at `options.upload_min_rate`.
std::chrono::milliseconds upload_time_limit(const ApiClientOptions& options,
                                            std::int64_t file_size);

class HttpPool;

// Copies share the credentials and the connection pool; safe for concurrent use.
class ApiClient {
  public:
    static std::expected<ApiClient, ApiError> create(std::string_view base_url,
                                                     ApiClientOptions options = {});

    // Replaces the token and raises the generation; returns the new generation.
    std::uint64_t set_token(std::optional<std::string> token) const;
    // Installs a new server address and token in one step (a new pairing); raises the
    // generation and returns it.
    std::uint64_t set_credentials(std::string_view base_url,
                                  std::optional<std::string> token) const;
    // The generation of the credentials now. Read it before a request: a change between the
    // read and the request makes the reply look stale, never the reverse.
    std::uint64_t generation() const;
    // Whether no token change happened since `generation` was read.
    bool is_current(std::uint64_t generation) const { return this->generation() == generation; }
    // Replaces the base address with the normalised form of `url`.
    void set_base_url(std::string_view url) const;
    std::string base_url() const;
    bool has_token() const;
    const std::shared_ptr<ApiAuth>& auth() const { return auth_; }

    std::expected<Me, ApiError> me() const;
    // Posts the recording's file as a multipart form; the file is streamed from its descriptor.
    std::expected<UploadBody, ApiError> upload(const UploadMeta& meta, UploadFile file) const;
    // Asks for the processing state of an upload by the server's id.
    std::expected<StatusResponse, ApiError> recording_status(std::string_view server_id) const;

    // Pairing requests go out without a token; a 410 is PairingGone.
    // Asks the server for a pairing code for this device.
    std::expected<PairStart, ApiError> pair_start(std::string_view device_name,
                                                  std::string_view app_version,
                                                  std::string_view platform) const;
    // Asks once whether the code of `poll_secret` was approved: none while it is pending.
    // Any status but "pending" and "approved", or an approval without a usable device token,
    // is a Decode error.
    std::expected<std::optional<PairApproved>, ApiError> pair_poll(
        std::string_view poll_secret) const;

  private:
    // The bearer credential as it is now; absent means no request may be sent.
    std::optional<std::string> token() const;

    ApiClient(std::shared_ptr<ApiAuth> auth, std::shared_ptr<HttpPool> http,
              ApiClientOptions options)
        : auth_(std::move(auth)), http_(std::move(http)), options_(options) {}

    std::shared_ptr<ApiAuth> auth_;
    std::shared_ptr<HttpPool> http_;
    ApiClientOptions options_;
};

}  // namespace kelvarin
