#include "kelvarin/capture/tools.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "tool_search.hpp"

namespace kelvarin::capture {

namespace {

constexpr const char* kPulseUtils = "pulseaudio-utils";
constexpr const char* kPipewireUtils = "pipewire-utils";

}  // namespace

std::vector<std::string> split_path(std::string_view path_value) {
    std::vector<std::string> dirs;
    std::size_t start = 0;
    while (true) {
        auto colon = path_value.find(':', start);
        if (colon == std::string_view::npos) {
            dirs.emplace_back(path_value.substr(start));
            return dirs;
        }
        dirs.emplace_back(path_value.substr(start, colon - start));
        start = colon + 1;
    }
}

std::optional<std::filesystem::path> find_executable(const std::vector<std::string>& dirs,
                                                     std::string_view name) {
    for (const auto& dir : dirs) {
        // An empty directory gives the bare name, resolved against the working directory.
        std::filesystem::path candidate =
            dir.empty() ? std::filesystem::path(name) : std::filesystem::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    return std::nullopt;
}

SoundTools discover_tools_in(std::optional<std::string_view> path_value) {
    std::vector<std::string> dirs;
    if (path_value) dirs = split_path(*path_value);
    SoundTools tools;
    tools.parec = find_executable(dirs, "parec");
    tools.pactl = find_executable(dirs, "pactl");
    tools.pw_record = find_executable(dirs, "pw-record");
    tools.pw_dump = find_executable(dirs, "pw-dump");
    return tools;
}

SoundTools discover_tools() {
    const char* value = std::getenv("PATH");
    if (value == nullptr) return discover_tools_in(std::nullopt);
    return discover_tools_in(std::string_view(value));
}

std::string missing_tools_message(const SoundTools& tools) {
    std::vector<std::string_view> missing;
    if (!tools.parec) missing.push_back("parec");
    if (!tools.pactl) missing.push_back("pactl");
    if (missing.empty()) return {};
    std::string names(missing[0]);
    if (missing.size() > 1) names += fmt::format(" a {}", missing[1]);
    bool pipewire = tools.pw_record.has_value() || tools.pw_dump.has_value();
    if (!pipewire) {
        return fmt::format(
            "Chybí nástroje {} — Kelvarin Recorder nahrává přes ně. Nainstaluj balíček `{}` (nebo "
            "`{}`); pokud na stroji neběží PipeWire ani PulseAudio, nahrávat nelze vůbec.",
            names, kPulseUtils, kPipewireUtils);
    }
    return fmt::format(
        "Chybí nástroje {} — na tomhle stroji běží PipeWire, ale bez pulse nástrojů neumím "
        "nahrávat "
        "ani poznat schůzku. Nainstaluj balíček `{}` (Debian/Ubuntu) nebo `pulseaudio-utils` "
        "(Fedora: `pulseaudio-utils`).",
        names, kPulseUtils);
}

}  // namespace kelvarin::capture
