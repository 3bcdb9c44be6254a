/*
 * Joins the paths, each passed through utf8::quoted, with commas inside square brackets; an empty
 * vector gives [].
 */
#include "path_list.hpp"

#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin::audio {

std::string format_path_list(const std::vector<std::filesystem::path>& paths) {
    auto quoted =
        paths | std::views::transform([](const auto& p) { return utf8::quoted(p.string()); });
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace kelvarin::audio
