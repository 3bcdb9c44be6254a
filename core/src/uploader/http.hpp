// The blocking HTTP transport under ApiClient. A pool holds one libcurl share handle (DNS
// and TLS session caches) and a few idle easy handles, which keep their live connections
// for the next request; each request runs on one handle taken from the pool.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/core/api.hpp"

namespace kelvarin {

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// One request. A body is either JSON text or a prepared multipart form (owned by the caller
// and alive for the call); neither means no body.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> bearer;  // never logged
    std::optional<std::string> json_body;
    curl_mime* form = nullptr;
    // Limit up to the final reply head, then again for reading its body.
    std::optional<std::chrono::milliseconds> head_limit;
    std::optional<std::chrono::milliseconds> body_limit;
    // Limit of the whole exchange.
    std::optional<std::chrono::milliseconds> total_limit;
    // While the request body is being handed over, the exchange ends when no byte moved in
    // either direction for this long. Once the whole body is handed over, the server may
    // still be reading it out of the socket buffers, which nothing here can see: from then
    // on only the limits above bound the wait for the reply.
    std::optional<std::chrono::milliseconds> stall_limit;
    // The socket's send buffer in bytes, bounded so that what counts as handed over is close
    // to what the server has read.
    std::optional<int> send_buffer;
};

// Failure before a reply head arrived: the text goes into ApiError::Network.
struct TransportError {
    std::string message;
};

struct HttpResult {
    HttpReply reply;
    // Why `reply.body` is absent.
    std::string body_error;
};

// A request keeps its method across redirects: a POST is re-sent as the same POST to the
// new address after 301, 302, 307 and 308; a 303, which asks for a GET, is the reply.

class HttpPool {
  public:
    static std::expected<std::shared_ptr<HttpPool>, std::string> create();
    HttpPool(const HttpPool&) = delete;
    HttpPool& operator=(const HttpPool&) = delete;

    // Blocks for at most the request's limits.
    std::expected<HttpResult, TransportError> perform(const HttpRequest& request);

  private:
    HttpPool() = default;
    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock_cb(CURL*, curl_lock_data data, void* self);
    // Handles that bound their send buffer keep apart from the others: every connection
    // they hold was opened with that bound.
    CurlEasy acquire(bool bounded_send);
    void release(CurlEasy handle, bool bounded_send);

    std::mutex locks_[CURL_LOCK_DATA_LAST];
    CurlShare share_;
    std::mutex idle_mutex_;
    std::vector<CurlEasy> idle_;
    std::vector<CurlEasy> idle_bounded_;
};

// Makes sure libcurl's global state is set up; once per process, never torn down (a
// detached worker may still use it at exit).
void ensure_curl_global();

// Whether a request may go to `hop_url`, given whether an earlier hop of the same exchange
// went over https (`seen_https`, updated): once on https, never back to http.
bool next_hop_allowed(bool& seen_https, std::string_view hop_url);

// True when `value` may stand in a header: no control character but tab, no DEL.
bool valid_header_value(std::string_view value);

// Maps a 2xx/other reply to the request's result with `decode`.
template <class T, class Decode>
std::expected<T, ApiError> finish_reply(HttpResult result, Decode decode) {
    auto& reply = result.reply;
    if (reply.status >= 200 && reply.status <= 299) {
        if (!reply.body) return std::unexpected(ApiError{ApiError::Decode{result.body_error}});
        std::optional<T> value = decode(*reply.body);
        if (!value) {
            return std::unexpected(ApiError{ApiError::Decode{"error decoding response body"}});
        }
        return std::move(*value);
    }
    return std::unexpected(api_error_from_response(std::move(reply)));
}

}  // namespace kelvarin
