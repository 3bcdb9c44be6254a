// The store's file is the program's own: it is checked on the descriptor it was opened with,
// and SQLite then reaches it, its journal and its folder only through the checking VFS
// (store_vfs.hpp), which compares what it opens with what was checked here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kelvarin/core/error.hpp"
#include "store_vfs.hpp"

namespace kelvarin::store_file {

struct Checked {
    std::filesystem::path path;   // absolute, through no symbolic link: what SQLite opens
    std::filesystem::path named;  // as the caller named it: what the user's texts show
    store_vfs::Expected expected;
};

// Creates the file 0600 when missing (its folder 0700) and checks what was opened: a regular
// file of ours with one link, never reached through a symbolic link. A `State` error with the
// user's text otherwise.
CoreResult<Checked> prepare(const std::filesystem::path& path);

// Why SQLite could not open the store or its journal, as the user's text naming the file:
// a symbolic link, a folder, another user's file, a file with another link, or a database
// file that is no longer the one checked. None when nothing of that is found.
std::optional<std::string> refusal_text(const Checked& file);

}  // namespace kelvarin::store_file
