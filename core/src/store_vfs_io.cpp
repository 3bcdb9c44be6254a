// The store's own files read, written and locked on the descriptor that was checked, so no
// name is ever opened again after the check. The locks are SQLite's own protocol (the bytes
// its unix layer locks), taken as open-file-description locks: they meet the POSIX locks of
// every other SQLite user of the file, in other processes and in this one, as those do.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store_vfs_file.hpp"

namespace kelvarin::store_vfs {

namespace {

// SQLite's lock bytes (the library's defaults; its unix layer locks the same ones).
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// F_OFD_SETLK on [start, start + len) (len 0: to the end); false when another holder has it.
bool set_lock(int fd, short type, off_t start, off_t len, int& err) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    err = rc == 0 ? 0 : errno;
    return rc == 0;
}

int busy_or(int err, int io_code) {
    return (err == EAGAIN || err == EACCES) ? SQLITE_BUSY : io_code;
}

int c_close(sqlite3_file* f) {
    GuardedFile* g = guarded(f);
    if (g->fd >= 0) ::close(g->fd);  // its locks end with it
    if (g->dir >= 0) ::close(g->dir);
    sqlite3_free(g->leaf);
    g->base.pMethods = nullptr;
    return SQLITE_OK;
}

int c_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    auto* out = static_cast<char*>(p);
    int got = 0;
    while (got < n) {
        const ssize_t r = ::pread(guarded(f)->fd, out + got, static_cast<size_t>(n - got),
                                  static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return SQLITE_IOERR_READ;
        if (r == 0) break;
        got += static_cast<int>(r);
    }
    if (got == n) return SQLITE_OK;
    // SQLite wants the missing part zeroed on a short read.
    for (int i = got; i < n; ++i)
        out[i] = 0;
    return SQLITE_IOERR_SHORT_READ;
}

int c_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    const auto* in = static_cast<const char*>(p);
    int done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(guarded(f)->fd, in + done, static_cast<size_t>(n - done),
                                   static_cast<off_t>(off + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        if (w == 0) return SQLITE_FULL;
        done += static_cast<int>(w);
    }
    return SQLITE_OK;
}

int c_truncate(sqlite3_file* f, sqlite3_int64 size) {
    int rc;
    do {
        rc = ::ftruncate(guarded(f)->fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int c_sync(sqlite3_file* f, int) {
    GuardedFile* g = guarded(f);
    if (::fdatasync(g->fd) != 0) return SQLITE_IOERR_FSYNC;
    if (g->sync_dir) {
        // A new journal's name must be on disk before the database changes, as the unix layer
        // does for the files it creates; like it, a folder that cannot be synced is no error.
        (void)::fsync(g->dir);
        g->sync_dir = false;
    }
    return SQLITE_OK;
}

int c_file_size(sqlite3_file* f, sqlite3_int64* size) {
    struct stat st {};
    if (::fstat(guarded(f)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
    *size = st.st_size;
    return SQLITE_OK;
}

// The unix layer's steps: SHARED through a read lock on the pending byte, RESERVED on its own
// byte, EXCLUSIVE through a write lock on the pending byte (kept while waiting for readers)
// and then on the shared range.
int c_lock(sqlite3_file* f, int level) {
    GuardedFile* g = guarded(f);
    if (g->lock >= level) return SQLITE_OK;
    int err = 0;
    if (level == SQLITE_LOCK_SHARED ||
        (level == SQLITE_LOCK_EXCLUSIVE && g->lock < SQLITE_LOCK_PENDING)) {
        const short type = level == SQLITE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
        if (!set_lock(g->fd, type, kPendingByte, 1, err)) return busy_or(err, SQLITE_IOERR_LOCK);
        if (level == SQLITE_LOCK_EXCLUSIVE) g->lock = SQLITE_LOCK_PENDING;
    }
    if (level == SQLITE_LOCK_SHARED) {
        const bool ok = set_lock(g->fd, F_RDLCK, kSharedFirst, kSharedSize, err);
        int ignored = 0;
        (void)set_lock(g->fd, F_UNLCK, kPendingByte, 1, ignored);
        if (!ok) return busy_or(err, SQLITE_IOERR_LOCK);
    } else if (level == SQLITE_LOCK_EXCLUSIVE) {
        if (!set_lock(g->fd, F_WRLCK, kSharedFirst, kSharedSize, err))
            return busy_or(err, SQLITE_IOERR_LOCK);
    } else if (level == SQLITE_LOCK_RESERVED) {
        if (!set_lock(g->fd, F_WRLCK, kReservedByte, 1, err))
            return busy_or(err, SQLITE_IOERR_LOCK);
    }
    g->lock = level;
    return SQLITE_OK;
}

int c_unlock(sqlite3_file* f, int level) {
    GuardedFile* g = guarded(f);
    if (g->lock <= level) return SQLITE_OK;
    int err = 0;
    if (g->lock > SQLITE_LOCK_SHARED) {
        if (level == SQLITE_LOCK_SHARED &&
            !set_lock(g->fd, F_RDLCK, kSharedFirst, kSharedSize, err))
            return SQLITE_IOERR_RDLOCK;
        if (!set_lock(g->fd, F_UNLCK, kPendingByte, 2, err)) return SQLITE_IOERR_UNLOCK;
    }
    if (level == SQLITE_LOCK_NONE && !set_lock(g->fd, F_UNLCK, 0, 0, err))
        return SQLITE_IOERR_UNLOCK;
    g->lock = level;
    return SQLITE_OK;
}

int c_reserved(sqlite3_file* f, int* out) {
    GuardedFile* g = guarded(f);
    if (g->lock >= SQLITE_LOCK_RESERVED) {
        *out = 1;
        return SQLITE_OK;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kReservedByte;
    fl.l_len = 1;
    if (::fcntl(g->fd, F_OFD_GETLK, &fl) != 0) return SQLITE_IOERR_CHECKRESERVEDLOCK;
    *out = fl.l_type != F_UNLCK;
    return SQLITE_OK;
}

int c_file_control(sqlite3_file* f, int op, void* arg) {
    GuardedFile* g = guarded(f);
    switch (op) {
        case SQLITE_FCNTL_LOCKSTATE:
            *static_cast<int*>(arg) = g->lock;
            return SQLITE_OK;
        case SQLITE_FCNTL_HAS_MOVED: {
            // The descriptor never moves; what counts is whether the store's name still has it.
            struct stat st {};
            *static_cast<int*>(arg) =
                ::fstatat(g->dir, g->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || id_of(st) != g->id;
            return SQLITE_OK;
        }
        case SQLITE_FCNTL_VFSNAME:
            *static_cast<char**>(arg) = sqlite3_mprintf("%s", kVfsName);
            return SQLITE_OK;
        default:
            return SQLITE_NOTFOUND;
    }
}

int c_sector_size(sqlite3_file*) {
    return 4096;
}

int c_device(sqlite3_file*) {
    return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

}  // namespace

// Version 1: no shared memory and no mapping, so the store stays in rollback-journal mode.
const sqlite3_io_methods kCheckedMethods = {
    .iVersion = 1,
    .xClose = c_close,
    .xRead = c_read,
    .xWrite = c_write,
    .xTruncate = c_truncate,
    .xSync = c_sync,
    .xFileSize = c_file_size,
    .xLock = c_lock,
    .xUnlock = c_unlock,
    .xCheckReservedLock = c_reserved,
    .xFileControl = c_file_control,
    .xSectorSize = c_sector_size,
    .xDeviceCharacteristics = c_device,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

}  // namespace kelvarin::store_vfs
