// The store's files are reached only through descriptors checked after they were opened: a
// VFS over SQLite's own "unix" one opens every file of the store itself (never through a
// symbolic link), judges what it opened and then reads, writes and locks that descriptor, so
// no name is opened twice. Everything else (names, temporary files, time, randomness) is the
// unix layer's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "kelvarin/core/error.hpp"

struct sqlite3_vfs;

namespace kelvarin::store_vfs {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// What the store's folder and its database file were when they were checked before opening.
struct Expected {
    FileId dir;
    FileId file;
};

// Whether `base` can carry the check; the user's text when it cannot.
CoreResult<void> check_base(const sqlite3_vfs* base);

// The checking VFS's name, registered once over SQLite's "unix" VFS (never as the default).
// A `State` error with the user's text when it cannot be in place: the store is then not opened.
CoreResult<const char*> checked_vfs();

// The URI that opens `path` (absolute, no symbolic link in it) through the checking VFS, with
// what its folder and file must be.
std::string uri(const std::filesystem::path& path, const Expected& expected);

}  // namespace kelvarin::store_vfs
