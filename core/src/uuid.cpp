/*
 * Makes random UUIDs with libuuid and checks the textual form that new_uuid_v4 produces: 36
 * characters, lowercase hex, dashes at fixed places.
 */
#include "kelvarin/core/uuid.hpp"

#include <uuid/uuid.h>

namespace kelvarin {

namespace {
constexpr std::size_t kUuidTextLen = 36;
}  // namespace

std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    // uuid_unparse_lower also writes a terminating NUL, hence the extra byte.
    char text[kUuidTextLen + 1];
    uuid_unparse_lower(raw, text);
    return std::string(text, kUuidTextLen);
}

// Uppercase digits are refused; version and variant digits aren't checked.
bool is_canonical_uuid(std::string_view id) {
    if (id.size() != kUuidTextLen) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvarin
