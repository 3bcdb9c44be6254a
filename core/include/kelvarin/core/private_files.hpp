// Recordings are private to their user: every directory and file that holds them is created
// here, directories 0700 and files 0600 whatever the umask, and every folder, file and store
// the program reads back is checked to be its own first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/fd.hpp"

namespace kelvarin {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` with each missing ancestor, mode 0700 (the umask may only take bits away);
// directories that exist are left as they are.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

// Creates `path` new for writing only, close-on-exec, mode 0600. Whatever had the name before
// (a file, a hard link to one elsewhere, a symbolic link) loses the name and is never written.
std::expected<UniqueFd, IoError> create_private_file(const std::filesystem::path& path);

// Opens a file the program wrote for reading: never through a symbolic link, and only a
// regular file of ours with one link (a hard link could show another file's bytes).
std::expected<UniqueFd, IoError> open_own_file(const std::filesystem::path& path);
// The same, for `name` in the folder `dir_fd`, and what refuses it is a `State` error with the
// user's text naming `path` (a link, another user's file, a second hard link); a missing file
// is ENOENT, a folder in its place EISDIR.
CoreResult<UniqueFd> open_own_file_at(int dir_fd, const std::string& name,
                                      const std::filesystem::path& path);
// Judges `name` in `dir_fd` as open_own_file_at does, without opening it (a link is judged
// itself, never followed).
CoreResult<void> check_own_file_at(int dir_fd, const std::string& name,
                                   const std::filesystem::path& path);

// The one judgement of a file as the program's own, on what was opened (or on a name, not
// followed): a regular file of ours with one link. Else the user's text naming `path` (a link,
// another user's file, a second hard link) as a `State` error; a folder or a device in its
// place is EISDIR or EINVAL.
CoreResult<void> judge_own_file(const struct stat& st, const std::filesystem::path& path);
// The user's text for a name that is not ours to use, judged without following it: a link,
// another user's, a file with a second link; none for a missing name or one of ours.
std::optional<std::string> own_file_refusal(const std::filesystem::path& path);

// The user's texts for a path that is not the program's own: a symbolic link, another user's,
// a file with more than one link, a folder others may still write to.
std::string link_refusal_text(const std::filesystem::path& path, uid_t owner);
std::string foreign_refusal_text(const std::filesystem::path& path, uid_t owner);
std::string hard_link_refusal_text(const std::filesystem::path& path, nlink_t links, uid_t owner);
std::string open_dir_refusal_text(const std::filesystem::path& path, mode_t bits);

// The folders under the data directory (segments/, recordings/, test/, a recording's segment
// folder): from `data_dir` down to `dir`, each missing folder is created 0700 and each one is
// checked to be a real folder of ours with mode 0700 (one of ours is set to 0700 first).
// Anything else is a `State` error with the user's text, and nothing may be read from or
// written into it.
CoreResult<void> ensure_private_dir(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& dir);
// The same check for the folders from `data_dir` down to `dir` that exist; creates nothing.
CoreResult<void> check_private_dir(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& dir);
// The same check, then `dir` itself held open: what is reached through the descriptor stays in
// the folder that was checked. A missing folder is ENOENT.
CoreResult<UniqueFd> open_private_dir(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& dir);

}  // namespace kelvarin
