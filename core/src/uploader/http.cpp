#include "uploader/http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin {

namespace {

constexpr long kMaxRedirects = 10;
// Idle easy handles kept for their connections.
constexpr std::size_t kMaxIdleHandles = 4;
constexpr const char* kProtocols = "http,https";

using Clock = std::chrono::steady_clock;

struct Transfer {
    const HttpRequest& request;
    CURL* handle = nullptr;
    std::optional<Clock::time_point> total_deadline{};
    std::optional<Clock::time_point> phase_deadline{};
    bool final_head = false;  // a final (non-1xx, not followed) head has arrived
    bool any_head = false;
    bool timed_out = false;
    bool overflow = false;
    bool seen_https = false;        // some hop went over https
    bool refused_redirect = false;  // a later hop would have left https
    bool method_changed = false;    // a later hop would have gone out with another method
    long status = 0;
    bool has_location = false;
    // What has moved so far, as the stall watch last saw it.
    Clock::time_point last_activity = Clock::now();
    curl_off_t seen_up = 0;
    curl_off_t seen_down = 0;
    std::uint64_t head_bytes = 0;  // reply head lines received, in any hop
    std::uint64_t seen_head_bytes = 0;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};

    void arm_head() {
        phase_deadline.reset();
        if (request.head_limit) phase_deadline = Clock::now() + *request.head_limit;
    }
    void arm_body() {
        phase_deadline.reset();
        if (request.body_limit) phase_deadline = Clock::now() + *request.body_limit;
    }
};

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a redirect with `status` is followed for a request with `method`: a 303 turns a
// request into a GET, which would drop a POST's body, so for anything but a GET it is the
// reply.
bool follows(long status, std::string_view method) {
    return is_followed_redirect(status) && (status != 303 || method == "GET");
}

std::string_view strip_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    t.head_bytes += len;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new response head: a redirect's target or the reply after a 1xx.
        t.headers.clear();
        t.body.clear();
        t.has_location = false;
        t.final_head = false;
        auto sp = line.find(' ');
        t.status = 0;
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') break;
                t.status = t.status * 10 + (c - '0');
            }
        }
        return len;
    }
    // After the reply's head only the trailers of a chunked body come here; they are not
    // headers of the reply.
    if (t.final_head) return len;
    if (line == "\r\n" || line == "\n") {
        if (t.status >= 100 && t.status <= 199) return len;
        t.any_head = true;
        // After a redirect libcurl goes on to the next hop, still within the head limit that
        // the first hop started; any other head is the reply.
        if (!follows(t.status, t.request.method) || !t.has_location) {
            t.final_head = true;
            t.arm_body();
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = strip_ows(line.substr(colon + 1));
        // libcurl follows the first Location that is not empty.
        if (utf8::equals_ignore_ascii_case(name, "location") && !value.empty())
            t.has_location = true;
        t.headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t.body.size() + len > kMaxReplyBody) {
        t.overflow = true;
        return 0;  // aborts the transfer
    }
    t.body.append(data, len);
    return len;
}

// Runs before each hop's request goes out, on a new or a reused connection.
int prereq_cb(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    // libcurl follows a Location of every 3xx; those outside is_followed_redirect are the
    // reply (their body, skipped by libcurl, is lost).
    if (t.final_head) return CURL_PREREQFUNC_ABORT;
    char* url = nullptr;
    if (curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url ||
        !next_hop_allowed(t.seen_https, url)) {
        t.refused_redirect = true;
        return CURL_PREREQFUNC_ABORT;
    }
    // Never a hop without the body that the request was made for.
    char* method = nullptr;
    if (curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_METHOD, &method) != CURLE_OK || !method ||
        t.request.method != method) {
        t.method_changed = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Whether the stall limit ends the exchange now, given the byte counts of the current hop.
bool stalled(Transfer& t, Clock::time_point now, curl_off_t dlnow, curl_off_t ultotal,
             curl_off_t ulnow) {
    if (!t.request.stall_limit) return false;
    if (ulnow != t.seen_up || dlnow != t.seen_down || t.head_bytes != t.seen_head_bytes) {
        t.seen_up = ulnow;
        t.seen_down = dlnow;
        t.seen_head_bytes = t.head_bytes;
        t.last_activity = now;
        return false;
    }
    // A body of unknown length (sent chunked) never counts as handed over, so the watch
    // stays on for it.
    const bool handed_over = ultotal > 0 && ulnow >= ultotal;
    return !handed_over && now - t.last_activity >= *t.request.stall_limit;
}

int progress_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if ((t.total_deadline && now >= *t.total_deadline) ||
        (t.phase_deadline && now >= *t.phase_deadline) || stalled(t, now, dlnow, ultotal, ulnow)) {
        t.timed_out = true;
        return 1;
    }
    return 0;
}

// Bounds the send buffer of every socket the request opens.
int sockopt_cb(void* user, curl_socket_t fd, curlsocktype purpose) {
    const auto& t = *static_cast<const Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || !t.request.send_buffer) return CURL_SOCKOPT_OK;
    const int bytes = *t.request.send_buffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

bool has_http_scheme(std::string_view url) {
    auto lower_prefix = [&](std::string_view p) {
        return url.size() >= p.size() && utf8::equals_ignore_ascii_case(url.substr(0, p.size()), p);
    };
    return lower_prefix("http://") || lower_prefix("https://");
}

// The request's own headers; "Expect:" keeps libcurl from waiting for a 100 before a body.
std::expected<CurlSlist, TransportError> request_headers(const HttpRequest& request) {
    CurlSlist headers;
    auto add_header = [&](const std::string& h) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (!next) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    bool ok = add_header("Expect:");
    if (request.bearer) ok = ok && add_header("Authorization: Bearer " + *request.bearer);
    if (request.json_body) ok = ok && add_header("Content-Type: application/json");
    if (!ok) return std::unexpected(TransportError{"builder error"});
    return headers;
}

// The transfer's options: the address and its redirect rules, the callbacks that watch the
// reply and the deadlines, and the body.
void set_transfer_options(CURL* h, CURLSH* share, const HttpRequest& request, Transfer& t,
                          curl_slist* headers, bool bounded_send) {
    const std::string& url = request.url;
    const bool https = utf8::equals_ignore_ascii_case(url.substr(0, 8), "https://");
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    // Never from https down to http: not from the first address (here) nor from any later hop
    // (prereq_cb).
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : kProtocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // libcurl would turn a POST into a GET after 301 and 302; the body goes along instead.
    curl_easy_setopt(h, CURLOPT_POSTREDIR,
                     static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &prereq_cb);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    if (auto first = request.head_limit ? request.head_limit : request.total_limit) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(first->count()));
    }
    if (bounded_send) {
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &sockopt_cb);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    }
    if (request.form) {
        curl_easy_setopt(h, CURLOPT_MIMEPOST, request.form);
    } else if (request.json_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.json_body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->c_str());
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
}

// What a finished transfer gives its caller: the reply once its head came (with a body error
// when the body did not), else the error that says where it failed.
std::expected<HttpResult, TransportError> transfer_outcome(CURLcode rc, Transfer& t,
                                                           const std::string& url) {
    if (t.final_head) {
        HttpResult result;
        result.reply.status = static_cast<std::uint16_t>(t.status);
        result.reply.headers = std::move(t.headers);
        if (rc == CURLE_OK) {
            result.reply.body = std::move(t.body);
        } else {
            // The head came, its body did not (broke off, ran out of time, too large).
            result.body_error = "request or response body error";
        }
        return result;
    }
    if (rc == CURLE_URL_MALFORMAT) return std::unexpected(TransportError{"builder error"});
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && !t.any_head) {
        return std::unexpected(TransportError{fmt::format("builder error for url ({})", url)});
    }
    // Refused by the redirect rules: too many hops, a scheme we do not speak, or down from
    // https. Anything else, the time limit included, failed before the reply head.
    if (rc == CURLE_TOO_MANY_REDIRECTS || t.refused_redirect || t.method_changed ||
        (rc == CURLE_UNSUPPORTED_PROTOCOL && t.any_head)) {
        return std::unexpected(
            TransportError{fmt::format("error following redirect for url ({})", url)});
    }
    return std::unexpected(TransportError{fmt::format("error sending request for url ({})", url)});
}

}  // namespace

void ensure_curl_global() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

bool next_hop_allowed(bool& seen_https, std::string_view hop_url) {
    const bool https =
        hop_url.size() >= 8 && utf8::equals_ignore_ascii_case(hop_url.substr(0, 8), "https://");
    if (!https && seen_https) return false;
    seen_https = seen_https || https;
    return true;
}

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

void HttpPool::lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpPool*>(self)->locks_[data].lock();
}

void HttpPool::unlock_cb(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpPool*>(self)->locks_[data].unlock();
}

std::expected<std::shared_ptr<HttpPool>, std::string> HttpPool::create() {
    ensure_curl_global();
    std::shared_ptr<HttpPool> pool(new HttpPool());
    pool->share_.reset(curl_share_init());
    if (!pool->share_) return std::unexpected(std::string("builder error"));
    CURLSH* s = pool->share_.get();
    // Connections are not shared through the share handle: libcurl does not support that
    // between concurrent threads. The idle handles carry them instead.
    if (curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &HttpPool::lock_cb) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &HttpPool::unlock_cb) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_USERDATA, pool.get()) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return std::unexpected(std::string("builder error"));
    }
    return pool;
}

CurlEasy HttpPool::acquire(bool bounded_send) {
    {
        std::lock_guard lock(idle_mutex_);
        auto& idle = bounded_send ? idle_bounded_ : idle_;
        if (!idle.empty()) {
            CurlEasy h = std::move(idle.back());
            idle.pop_back();
            return h;
        }
    }
    return CurlEasy(curl_easy_init());
}

void HttpPool::release(CurlEasy handle, bool bounded_send) {
    // Forgets every option (and with it the request's body and header list), keeps the
    // connections.
    curl_easy_reset(handle.get());
    std::lock_guard lock(idle_mutex_);
    auto& idle = bounded_send ? idle_bounded_ : idle_;
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
}

std::expected<HttpResult, TransportError> HttpPool::perform(const HttpRequest& request) {
    const std::string& url = request.url;
    if (!has_http_scheme(url)) return std::unexpected(TransportError{"builder error"});
    if (request.bearer && !valid_header_value(*request.bearer)) {
        return std::unexpected(TransportError{fmt::format("builder error for url ({})", url)});
    }
    auto headers = request_headers(request);
    if (!headers) return std::unexpected(std::move(headers.error()));

    const bool bounded_send = request.send_buffer.has_value();
    CurlEasy handle = acquire(bounded_send);
    if (!handle) return std::unexpected(TransportError{"builder error"});
    CURL* h = handle.get();

    Transfer t{.request = request, .handle = h};
    if (request.total_limit) t.total_deadline = Clock::now() + *request.total_limit;
    t.arm_head();
    set_transfer_options(h, share_.get(), request, t, headers->get(), bounded_send);

    const CURLcode rc = curl_easy_perform(h);
    release(std::move(handle), bounded_send);
    return transfer_outcome(rc, t, url);
}

}  // namespace kelvarin
