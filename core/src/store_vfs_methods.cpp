/*
 * Passes file and VFS calls on to SQLite's unix layer, swapping in the handle that layer expects.
 * Calls on a temporary file arrive through kForwardedMethods, which g_open installs once the unix
 * layer has opened the file, and go to the inner file behind the wrapper. Calls on the VFS itself
 * go to the base VFS kept in pAppData. Nothing is stored here, so g_open and checked_vfs must have
 * set both pointers before a call comes in.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_vfs_file.hpp"

namespace kelvarin::store_vfs {

namespace {

// The unix layer must get its own sqlite3_vfs: it reads its own pAppData, and in ours that field
// holds the base pointer instead.
sqlite3_vfs* base_of(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}
// The inner file g_open placed kRealOffset bytes into the same allocation. The unix layer casts
// what it gets to its own struct, so passing `f` itself would make it read the wrapper's fields as
// its own.
sqlite3_file* real(sqlite3_file* f) {
    return guarded(f)->real;
}

// ---- a temporary file's methods: the unix layer's -----------------------------------------

int g_close(sqlite3_file* f) {
    sqlite3_file* r = real(f);
    // A null pMethods means the inner file is not open, so there is nothing to close and the
    // result is OK.
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    // Cleared whatever xClose returned: SQLite takes a null pMethods as a file that is not open.
    // The memory stays SQLite's to free.
    guarded(f)->base.pMethods = nullptr;
    return rc;
}
int g_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), p, n, off);
}
int g_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xWrite(real(f), p, n, off);
}
int g_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
int g_sync(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}
int g_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int g_lock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xLock(real(f), level);
}
int g_unlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}
int g_reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int g_file_control(sqlite3_file* f, int op, void* arg) {
    const int rc = real(f)->pMethods->xFileControl(real(f), op, arg);
    // Puts this VFS in front of the unix layer's answer, so "unix" becomes "kelvarin-store/unix".
    // The %z frees the old string after copying it, so the caller has just the new one to free.
    if (op == SQLITE_FCNTL_VFSNAME && rc == SQLITE_OK && arg) {
        auto** out = static_cast<char**>(arg);
        *out = sqlite3_mprintf("%s/%z", kVfsName, *out);
    }
    return rc;
}
int g_sector_size(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int g_device(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

}  // namespace

// Version 1: a temporary file needs neither shared memory nor mapping.
const sqlite3_io_methods kForwardedMethods = {
    .iVersion = 1,
    .xClose = g_close,
    .xRead = g_read,
    .xWrite = g_write,
    .xTruncate = g_truncate,
    .xSync = g_sync,
    .xFileSize = g_file_size,
    .xLock = g_lock,
    .xUnlock = g_unlock,
    .xCheckReservedLock = g_reserved,
    .xFileControl = g_file_control,
    .xSectorSize = g_sector_size,
    .xDeviceCharacteristics = g_device,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

namespace {

// ---- the VFS's other methods: the unix layer's, called with its own handle -----------------

int v_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
    return base_of(v)->xDelete(base_of(v), name, sync_dir);
}
int v_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return base_of(v)->xAccess(base_of(v), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return base_of(v)->xFullPathname(base_of(v), name, n, out);
}
void* v_dl_open(sqlite3_vfs* v, const char* name) {
    return base_of(v)->xDlOpen(base_of(v), name);
}
void v_dl_error(sqlite3_vfs* v, int n, char* out) {
    base_of(v)->xDlError(base_of(v), n, out);
}
void (*v_dl_sym(sqlite3_vfs* v, void* h, const char* sym))(void) {
    return base_of(v)->xDlSym(base_of(v), h, sym);
}
void v_dl_close(sqlite3_vfs* v, void* h) {
    base_of(v)->xDlClose(base_of(v), h);
}
int v_randomness(sqlite3_vfs* v, int n, char* out) {
    return base_of(v)->xRandomness(base_of(v), n, out);
}
int v_sleep(sqlite3_vfs* v, int us) {
    return base_of(v)->xSleep(base_of(v), us);
}
int v_current_time(sqlite3_vfs* v, double* out) {
    return base_of(v)->xCurrentTime(base_of(v), out);
}
// SQLite's unix layer answers with errno, which is how the code g_open leaves there when it
// refuses a file gets back to SQLite.
int v_last_error(sqlite3_vfs* v, int n, char* out) {
    return base_of(v)->xGetLastError(base_of(v), n, out);
}
// This slot exists from VFS version 2 on; check_base has turned down a base that is older or
// leaves it null.
int v_current_time64(sqlite3_vfs* v, sqlite3_int64* out) {
    return base_of(v)->xCurrentTimeInt64(base_of(v), out);
}

}  // namespace

// xOpen is left to the caller, and pAppData must be set before the VFS is registered, since each
// method here reads it. The slots end at version 2, the iVersion checked_vfs declares, so SQLite
// does not look for later ones.
void forward_to_base(sqlite3_vfs& vfs) {
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full_pathname;
    vfs.xDlOpen = v_dl_open;
    vfs.xDlError = v_dl_error;
    vfs.xDlSym = v_dl_sym;
    vfs.xDlClose = v_dl_close;
    vfs.xRandomness = v_randomness;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_current_time;
    vfs.xGetLastError = v_last_error;
    vfs.xCurrentTimeInt64 = v_current_time64;
}

}  // namespace kelvarin::store_vfs
