// The typed server address and the device name, as the pairing start needs them.
#include <sys/utsname.h>

#include "kelvarin/app/pairing.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::app {

namespace {
constexpr const char* kTextEmptyAddress = "Zadej adresu serveru.";
constexpr const char* kTextBadScheme = "Adresa serveru musí začínat http:// nebo https://.";
constexpr const char* kTextBadHost = "Adresa serveru není platná.";
constexpr std::string_view kLocalSuffix = ".local";

// C0 controls, DEL and the C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in UTF-8): a NUL
// would cut the request short, a line break would end its head.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}
}  // namespace

std::expected<std::string, std::string> pairing_base_url(std::string_view typed) {
    const std::string_view text = utf8::trim_space(typed);
    if (text.empty()) return std::unexpected(std::string(kTextEmptyAddress));
    if (has_control(text)) return std::unexpected(std::string(kTextBadHost));
    std::string_view scheme = "https";
    std::string_view rest = text;
    if (auto sep = text.find("://"); sep != std::string_view::npos) {
        scheme = text.substr(0, sep);
        if (scheme != "http" && scheme != "https") {
            return std::unexpected(std::string(kTextBadScheme));
        }
        rest = text.substr(sep + 3);
    }
    // Only "/" ends the host part: a port, user information, "?" or "#" stay in it.
    const std::string_view host = utf8::trim_space(rest.substr(0, rest.find('/')));
    if (host.empty()) return std::unexpected(std::string(kTextBadHost));
    // The HTTP client reads "user:password@" before the host as credentials and would send
    // them to the server on every request, and the address is stored and shown: refused. A
    // query or a fragment would stay in the base and end up before every request's path.
    if (host.find_first_of("@?#") != std::string_view::npos)
        return std::unexpected(std::string(kTextBadHost));
    std::string base(scheme);
    base += "://";
    base += host;
    return base;
}

std::string device_name_for_host(std::string_view host_name) {
    const std::string lossy = utf8::lossy(host_name);
    std::string_view name = utf8::trim_space(lossy);
    while (name.ends_with(kLocalSuffix))
        name.remove_suffix(kLocalSuffix.size());
    if (name.empty()) return std::string("Kelvarin Recorder (") + kPairingPlatform + ")";
    return std::string(name);
}

std::string device_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return device_name_for_host("");
    return device_name_for_host(u.nodename);
}

}  // namespace kelvarin::app
