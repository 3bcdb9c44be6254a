// The checking VFS's file: one of the store's own files on its checked descriptor
// (store_vfs_io.cpp), or a temporary file of the unix layer's, wrapped (store_vfs_methods.cpp).
// Internal to the store.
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
    sqlite3_file* real;  // a temporary file: the unix layer's
    int fd;              // a file of the store: the checked descriptor
    int dir;             // its checked folder: the folder's sync and the moved check
    char* leaf;          // its name in that folder (sqlite3_malloc)
    int lock;            // SQLITE_LOCK_*
    bool sync_dir;       // created here: the folder is synced at the file's first sync
    FileId id;
};

constexpr std::size_t kRealOffset = (sizeof(GuardedFile) + 7) & ~std::size_t{7};

inline GuardedFile* guarded(sqlite3_file* f) {
    return reinterpret_cast<GuardedFile*>(f);
}

inline FileId id_of(const struct stat& st) {
    return FileId{st.st_dev, st.st_ino};
}

// The methods of a file of the store, on its checked descriptor.
extern const sqlite3_io_methods kCheckedMethods;
// The methods of a temporary file: the unix layer's.
extern const sqlite3_io_methods kForwardedMethods;

// Fills every method of `vfs` but xOpen with one that calls the unix layer's with its own
// handle (the VFS's pAppData).
void forward_to_base(sqlite3_vfs& vfs);

}  // namespace kelvarin::store_vfs
