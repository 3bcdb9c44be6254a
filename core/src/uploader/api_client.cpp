/*
 * Talks to the recordings service over HTTP: it asks who the token belongs to, uploads a recording
 * as a multipart form and asks for a recording's status. Each call takes the base address and
 * token from the shared ApiAuth, gives up with Unauthorized when there is no token, sends the
 * request through the pool and hands the reply to finish_reply with the decoder for its type.
 * ApiAuth is guarded by a shared lock, and its generation goes up with each change of token.
 * Failures come back as ApiError values: Io for an unusable file, Network when the form or the
 * transfer fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kelvarin/core/api.hpp"
#include "kelvarin/core/fd.hpp"
#include "kelvarin/core/utf8.hpp"
#include "uploader/http.hpp"
#include "uploader/json_strict.hpp"

namespace kelvarin {

namespace {

constexpr std::string_view kMePath = "/api/me";
constexpr std::string_view kRecordingsPath = "/api/recordings";
constexpr std::string_view kOctetStream = "application/octet-stream";

// `ext` is written without its dot and matched whatever its ASCII case; an extension that is not
// in the table is sent as plain octets.
struct MediaType {
    std::string_view ext;
    std::string_view type;
};
constexpr MediaType kMediaTypes[] = {
    {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},   {"opus", "audio/ogg"},
    {"spx", "audio/ogg"},         {"wav", "audio/wav"},   {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},         {"flac", "audio/flac"}, {"aac", "audio/aac"},
    {"weba", "audio/webm"},       {"webm", "video/webm"}, {"mp4", "video/mp4"},
    {"json", "application/json"}, {"txt", "text/plain"},
};

// Escapes all bytes but the unreserved URL characters, so a server id cannot add a slash or a
// query to the path: "a/b" becomes "a%2Fb", ".." becomes "%2E%2E", and "v1.2" stays as it is.
std::string percent_encode_segment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // A segment of dots alone ("." or "..") would be removed from the path or climb out of
    // it; encoded, it stays one segment.
    const bool only_dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (char ch : s) {
        // Unsigned, because a byte from 0x80 up could otherwise be negative and index kHex out of
        // range.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || (c == '.' && !only_dots) || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

using json_strict::field;

// Ties each JSON key to the member it fills. The key is the name on the wire, so a member can be
// renamed here but its key cannot.
constexpr json_strict::Field<Me> kMeFields[] = {
    field<&Me::email>("email"),
    field<&Me::name>("name"),
    field<&Me::device_name>("device_name"),
};

constexpr json_strict::Field<UploadBody> kUploadFields[] = {
    field<&UploadBody::id>("id"),
    field<&UploadBody::status>("status"),
};

constexpr json_strict::Field<StatusResponse> kStatusFields[] = {
    field<&StatusResponse::id>("id"),       field<&StatusResponse::status>("status"),
    field<&StatusResponse::title>("title"), field<&StatusResponse::web_url>("web_url"),
    field<&StatusResponse::error>("error"),
};

// Plain functions that bind a field table to its type, so that finish_reply can be given one as
// the decoder.
std::optional<Me> decode_me(const std::string& text) {
    return json_strict::decode(text, kMeFields);
}
std::optional<UploadBody> decode_upload(const std::string& text) {
    return json_strict::decode(text, kUploadFields);
}
std::optional<StatusResponse> decode_status(const std::string& text) {
    return json_strict::decode(text, kStatusFields);
}

// The audio part's source: our own descriptor, so that a file that cannot be opened is an
// Io error before anything is sent, and so that libcurl can rewind it for a redirect.
struct FileSource {
    // Closed when the source goes away, so the source must outlive the form that reads from it.
    UniqueFd fd;

    static std::size_t read(char* buf, std::size_t size, std::size_t n, void* arg) {
        auto* self = static_cast<FileSource*>(arg);
        for (;;) {
            ssize_t got = ::read(self->fd.get(), buf, size * n);
            // 0 at the end of the file is also what tells libcurl that the part is complete.
            if (got >= 0) return static_cast<std::size_t>(got);
            // A signal just means trying again; another error aborts the transfer, since returning
            // 0 would pass a cut-off file for a whole one.
            if (errno != EINTR) return CURL_READFUNC_ABORT;
        }
    }
    static int seek(void* arg, curl_off_t offset, int origin) {
        auto* self = static_cast<FileSource*>(arg);
        return ::lseek(self->fd.get(), static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                               : CURL_SEEKFUNC_OK;
    }
};

}  // namespace

// Trims outer space and then all trailing slashes, as the paths appended later start with one:
// "host//" and "/api/me" join to "host/api/me". Text of slashes alone ends up empty.
std::string normalize_base_url(std::string_view text) {
    std::string_view s = utf8::trim_space(text);
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return std::string(s);
}

std::string upload_meta_json(const UploadMeta& meta) {
    // The ordered variant writes the keys in the order they are set here, not sorted.
    nlohmann::ordered_json j;
    j["client_id"] = meta.client_id;
    j["started_at"] = meta.started_at;
    j["duration_ms"] = meta.duration_ms;
    // Without a hint the key is left out, not sent as null.
    if (meta.title_hint) j["title_hint"] = *meta.title_hint;
    j["platform"] = meta.platform;
    j["app_version"] = meta.app_version;
    // Compact output. Invalid UTF-8 in a value is replaced with U+FFFD; the default handler would
    // throw instead.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Goes by the last extension of the last path component: "a.b/REC.MP3" gives audio/mpeg, while
// ".ogg", "rec" and "rec." give the octet-stream type. The view returned points at constants, so
// it stays valid after `file_name` is gone.
std::string_view upload_content_type(std::string_view file_name) {
    auto slash = file_name.rfind('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    auto dot = file_name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return kOctetStream;
    std::string_view ext = file_name.substr(dot + 1);
    if (!utf8::is_valid(ext)) return kOctetStream;
    for (const auto& m : kMediaTypes) {
        if (utf8::equals_ignore_ascii_case(ext, m.ext)) {
            return m.type;
        }
    }
    return kOctetStream;
}

std::chrono::milliseconds upload_time_limit(const ApiClientOptions& options,
                                            std::int64_t file_size) {
    using std::chrono::milliseconds;
    // An unknown size (-1 from upload), an empty file or a rate of 0 leaves nothing to scale by,
    // so the plain timeout holds.
    if (file_size <= 0 || options.upload_min_rate == 0) return options.upload_timeout;
    const auto size = static_cast<std::uint64_t>(file_size);
    const std::uint64_t rate = options.upload_min_rate;
    // Whole seconds and the remainder apart, so that no product can overflow.
    const std::uint64_t max_ms = static_cast<std::uint64_t>(milliseconds::max().count());
    const std::uint64_t secs = size / rate;
    // Capped before multiplying by 1000; the 1 taken off leaves room for the remainder's
    // milliseconds.
    if (secs > max_ms / 1000 - 1) return milliseconds::max();
    // 2,500,000 bytes at 1,000,000 a second: 2 whole seconds give 2000 ms and the remaining
    // 500,000 bytes give 500, so 2500 ms.
    const std::uint64_t ms = secs * 1000 + (size % rate) * 1000 / rate;
    // The size can lengthen the configured timeout but never shorten it.
    return std::max(options.upload_timeout, milliseconds(static_cast<std::int64_t>(ms)));
}

// Fails just when the pool cannot be made. The address is normalized but not checked, and there is
// no token until one is set.
std::expected<ApiClient, ApiError> ApiClient::create(std::string_view base_url,
                                                     ApiClientOptions options) {
    auto pool = HttpPool::create();
    if (!pool) return std::unexpected(ApiError{ApiError::Network{pool.error()}});
    auto auth = std::make_shared<ApiAuth>();
    auth->base_url = normalize_base_url(base_url);
    return ApiClient(std::move(auth), std::move(*pool), options);
}

// Const because the state sits behind a shared pointer. The returned generation is the one this
// change made, as it is raised under the same lock; comparing it with generation() later tells
// whether the token has been set again since.
std::uint64_t ApiClient::set_token(std::optional<std::string> token) const {
    std::unique_lock lock(auth_->lock);
    // Swapped, not assigned, so the old string is freed with the parameter, after the lock is
    // released.
    auth_->token.swap(token);
    return ++auth_->generation;
}

// Changes address and token under one lock with a single step of the generation, so a reader
// holding the lock never finds the new address beside the old token. Normalizing comes first to
// keep the lock short.
std::uint64_t ApiClient::set_credentials(std::string_view base_url,
                                         std::optional<std::string> token) const {
    std::string normalized = normalize_base_url(base_url);
    std::unique_lock lock(auth_->lock);
    auth_->base_url.swap(normalized);
    auth_->token.swap(token);
    return ++auth_->generation;
}

std::uint64_t ApiClient::generation() const {
    std::shared_lock lock(auth_->lock);
    return auth_->generation;
}

void ApiClient::set_base_url(std::string_view url) const {
    std::string normalized = normalize_base_url(url);
    std::unique_lock lock(auth_->lock);
    auth_->base_url.swap(normalized);
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string ApiClient::base_url() const {
    std::shared_lock lock(auth_->lock);
    return auth_->base_url;
}

std::optional<std::string> ApiClient::token() const {
    std::shared_lock lock(auth_->lock);
    return auth_->token;
}

bool ApiClient::has_token() const {
    std::shared_lock lock(auth_->lock);
    return auth_->token.has_value();
}

std::expected<Me, ApiError> ApiClient::me() const {
    HttpRequest req;
    req.url = base_url() + std::string(kMePath);
    req.bearer = token();
    // Answered without touching the network.
    if (!req.bearer) return std::unexpected(ApiError{ApiError::Unauthorized{}});
    req.head_limit = options_.request_timeout;
    req.body_limit = options_.request_timeout;
    auto result = http_->perform(req);
    if (!result) return std::unexpected(ApiError{ApiError::Network{result.error().message}});
    return finish_reply<Me>(std::move(*result), decode_me);
}

// Takes over the file's descriptor, which is closed on return whether the upload worked or not.
// Reading starts at the descriptor's current offset.
std::expected<UploadBody, ApiError> ApiClient::upload(const UploadMeta& meta,
                                                      UploadFile file) const {
    const std::string meta_json = upload_meta_json(meta);

    FileSource source{std::move(file.fd)};
    if (!source.fd) return std::unexpected(ApiError{ApiError::Io{IoError::from_errno(EBADF)}});
    curl_off_t size = -1;  // unknown: the body goes out chunked
    struct stat st {};
    // Just a regular file has a size to declare; for a pipe or a failed fstat it stays unknown.
    if (::fstat(source.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    // The name goes into the form as text, so bytes that are not UTF-8 are replaced first.
    const std::string file_name = utf8::lossy(file.name);
    const std::string content_type(upload_content_type(file_name));

    HttpRequest req;
    req.method = "POST";
    req.url = base_url() + std::string(kRecordingsPath);
    req.bearer = token();
    if (!req.bearer) return std::unexpected(ApiError{ApiError::Unauthorized{}});

    // libcurl's global setup has to be done before the first easy handle is made.
    ensure_curl_global();
    CurlEasy scratch(curl_easy_init());  // only seeds the boundary
    // Declared after `source` and `scratch`, so it is destroyed before them: the form keeps a
    // pointer to the source and was made from the scratch handle.
    CurlMime form(scratch ? curl_mime_init(scratch.get()) : nullptr);
    if (!form) return std::unexpected(ApiError{ApiError::Network{"builder error"}});
    curl_mimepart* meta_part = curl_mime_addpart(form.get());
    curl_mimepart* audio_part = curl_mime_addpart(form.get());
    // libcurl copies the strings given here, but the audio is read through the callbacks while the
    // request runs. No free callback is passed, because `source` owns the descriptor.
    if (!meta_part || !audio_part || curl_mime_name(meta_part, "meta") != CURLE_OK ||
        curl_mime_data(meta_part, meta_json.data(), meta_json.size()) != CURLE_OK ||
        curl_mime_name(audio_part, "audio") != CURLE_OK ||
        curl_mime_filename(audio_part, file_name.c_str()) != CURLE_OK ||
        curl_mime_type(audio_part, content_type.c_str()) != CURLE_OK ||
        curl_mime_data_cb(audio_part, size, &FileSource::read, &FileSource::seek, nullptr,
                          &source) != CURLE_OK) {
        return std::unexpected(ApiError{ApiError::Network{"builder error"}});
    }
    req.form = form.get();
    // One limit for the whole transfer, scaled to the file, in place of the head and body limits
    // of the short requests; the stall limit is set beside it.
    req.total_limit = upload_time_limit(options_, size);
    req.stall_limit = options_.upload_stall_timeout;
    req.send_buffer = options_.upload_send_buffer;

    auto result = http_->perform(req);
    if (!result) return std::unexpected(ApiError{ApiError::Network{result.error().message}});
    return finish_reply<UploadBody>(std::move(*result), decode_upload);
}

std::expected<StatusResponse, ApiError> ApiClient::recording_status(
    std::string_view server_id) const {
    HttpRequest req;
    // The id is encoded as one segment, so it cannot lead to another path of the service.
    req.url = base_url() + std::string(kRecordingsPath) + "/" + percent_encode_segment(server_id);
    req.bearer = token();
    if (!req.bearer) return std::unexpected(ApiError{ApiError::Unauthorized{}});
    req.head_limit = options_.request_timeout;
    req.body_limit = options_.request_timeout;
    auto result = http_->perform(req);
    if (!result) return std::unexpected(ApiError{ApiError::Network{result.error().message}});
    return finish_reply<StatusResponse>(std::move(*result), decode_status);
}

}  // namespace kelvarin
