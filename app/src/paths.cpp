#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kelvarin::app {
namespace {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env_nonempty("HOME")) return std::filesystem::path(*h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::filesystem::path config_home() {
    if (auto c = env_nonempty("XDG_CONFIG_HOME"); c && c->front() == '/') return *c;
    return home_dir().value_or(".") / ".config";
}

std::expected<std::filesystem::path, std::string> resolve_data_dir(std::string_view app_id) {
    if (auto d = env_nonempty("XDG_DATA_HOME"); d && d->front() == '/')
        return std::filesystem::path(*d) / app_id;
    auto home = home_dir();
    if (!home) return std::unexpected(std::string("domovský adresář nelze zjistit"));
    return *home / ".local" / "share" / app_id;
}

}  // namespace kelvarin::app
