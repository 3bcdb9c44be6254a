/* Preloaded into the real program: SQLite registers its own VFSes but refuses the program's,
   so its checking VFS cannot be put in place while the library itself still works. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sqlite3.h>
#include <string.h>

int sqlite3_vfs_register(sqlite3_vfs* vfs, int make_default) {
    if (vfs && vfs->zName && strncmp(vfs->zName, "kelvarin", 8) == 0) return SQLITE_ERROR;
    int (*real)(sqlite3_vfs*, int) =
        (int (*)(sqlite3_vfs*, int))dlsym(RTLD_NEXT, "sqlite3_vfs_register");
    return real ? real(vfs, make_default) : SQLITE_ERROR;
}
