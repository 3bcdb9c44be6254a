#include "path_list.hpp"

#include "kelvarin/core/utf8.hpp"

namespace kelvarin::audio {

std::string format_path_list(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += utf8::quoted(paths[i].string());
    }
    out += "]";
    return out;
}

}  // namespace kelvarin::audio
