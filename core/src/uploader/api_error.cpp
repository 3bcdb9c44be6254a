// Classification of replies outside 200..299.
#include <algorithm>
#include <limits>

#include "kelvarin/core/api.hpp"
#include "kelvarin/core/utf8.hpp"
#include "uploader/json_strict.hpp"

namespace kelvarin {

namespace {

struct Phrase {
    std::uint16_t status;
    std::string_view text;
};

constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The `error` member of an error body, if the body decodes as one.
struct ErrBody {
    std::optional<std::string> error;
};
constexpr json_strict::Field<ErrBody> kErrFields[] = {json_strict::field<&ErrBody::error>("error")};

std::optional<std::string> error_code_of(const std::string& body) {
    auto decoded = json_strict::decode(utf8::lossy(body), kErrFields);
    if (!decoded) return std::nullopt;
    return std::move(decoded->error);
}

}  // namespace

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
    for (const auto& p : kPhrases) {
        if (p.status == status) return p.text;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && is_space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_space(value.back()))
        value.remove_suffix(1);

    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty()) return std::nullopt;
    // Accumulated as a magnitude; the signed 64-bit range decides what is a number at all.
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (limit - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    if (negative && n != 0) return std::nullopt;
    return std::min(n, kMaxRetryAfterS);
}

ApiError api_error_from_response(HttpReply reply) {
    const std::uint16_t status = reply.status;
    if (status == 401) return ApiError{ApiError::Unauthorized{}};

    std::optional<std::uint64_t> retry_after;
    for (const auto& [name, value] : reply.headers) {
        if (utf8::equals_ignore_ascii_case(name, "retry-after")) {
            retry_after = parse_retry_after(value);
            break;
        }
    }

    std::optional<std::string> code;
    if (reply.body) code = error_code_of(*reply.body);
    if (!code) code = std::string(reason_phrase(status).value_or("unknown"));

    const bool permanent =
        status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
    return ApiError{ApiError::Server{status, std::move(*code), permanent, retry_after}};
}

}  // namespace kelvarin
