// The checking VFS's file: the unix layer's file wrapped, and the methods that pass every call
// on to it (store_vfs_methods.cpp). Internal to the store.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>

#include "store_vfs.hpp"

namespace kelvarin::store_vfs {

inline constexpr const char* kVfsName = "kelvarin-store";

// Plain data only: SQLite allocates it (szOsFile) and never runs a constructor. The unix
// layer's own file follows it in the same allocation.
struct GuardedFile {
    sqlite3_file base;
    sqlite3_file* real;
    int dir;     // the checked folder: the unix layer opens by it; its sync; the moved check
    char* leaf;  // the file's name in that folder (sqlite3_malloc)
    sqlite3_filename reopen;
    bool main_db;
    bool sync_dir;  // created here: the folder is synced at the file's first sync
    FileId id;
};

constexpr std::size_t kRealOffset = (sizeof(GuardedFile) + 7) & ~std::size_t{7};

inline GuardedFile* guarded(sqlite3_file* f) {
    return reinterpret_cast<GuardedFile*>(f);
}

inline FileId id_of(const struct stat& st) {
    return FileId{st.st_dev, st.st_ino};
}

// The wrapped file's methods: the unix layer's, with the folder's sync after a created file's
// first sync and the moved check against the store's own name. Their xClose also releases
// what the check opened.
extern const sqlite3_io_methods kGuardedMethods;

// Fills every method of `vfs` but xOpen with one that calls the unix layer's with its own
// handle (the VFS's pAppData).
void forward_to_base(sqlite3_vfs& vfs);

}  // namespace kelvarin::store_vfs
