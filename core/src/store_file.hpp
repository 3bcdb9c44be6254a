// The store's file is the program's own: SQLite reaches the file, its journal and its folder
// only through descriptors that were checked after they were opened.
#pragma once

#include <filesystem>

#include "kelvarin/core/error.hpp"

namespace kelvarin::store_file {

// Creates the file 0600 when missing (its folder 0700) and checks what was opened: a regular
// file of ours with one link, never reached through a symbolic link. A `State` error with the
// user's text otherwise.
CoreResult<void> prepare(const std::filesystem::path& path);

// From now on every file SQLite opens in this process is opened without following a symbolic
// link, and a regular file that is not ours or has more than one link is refused on its
// descriptor, so a file swapped in after `prepare` looked is never used. Idempotent.
void guard_opens();

}  // namespace kelvarin::store_file
