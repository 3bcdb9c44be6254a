// Recordings are private to their user: every directory and file that holds them is created
// here, directories 0700 and files 0600 whatever the umask.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/fd.hpp"

namespace kelvarin {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` with each missing ancestor, mode 0700 (the umask may only take bits away);
// directories that exist are left as they are.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

// Creates or truncates `path` for writing only, close-on-exec, never through a symbolic link;
// mode 0600, also when the file existed with another.
std::expected<UniqueFd, IoError> create_private_file(const std::filesystem::path& path);

}  // namespace kelvarin
