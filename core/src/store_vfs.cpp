#include "store_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "kelvarin/core/fd.hpp"
#include "store_vfs_file.hpp"

namespace kelvarin::store_vfs {

namespace {

// The store runs in rollback-journal mode: a WAL, a super-journal (attached databases) or any
// other named file is never one of its own.
constexpr int kCheckedKinds = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL;

sqlite3_vfs* base_of(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

FileId param_id(sqlite3_filename db, const char* dev, const char* ino) {
    return FileId{static_cast<dev_t>(sqlite3_uri_int64(db, dev, 0)),
                  static_cast<ino_t>(sqlite3_uri_int64(db, ino, 0))};
}

struct Checked {
    UniqueFd dir;
    UniqueFd fd;
    bool created = false;
    int error = 0;
};

Checked fail(int err) {
    Checked c;
    c.error = err;
    return c;
}

// Opens `leaf` in the checked folder without following a link, creating it 0600 when asked.
int open_leaf(int dir, const char* leaf, int flags, bool& created) {
    const int access = (flags & SQLITE_OPEN_READWRITE) ? O_RDWR : O_RDONLY;
    constexpr int kOpen = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!(flags & SQLITE_OPEN_EXCLUSIVE)) {
        const int fd = ::openat(dir, leaf, access | kOpen);
        if (fd >= 0 || errno != ENOENT || !(flags & SQLITE_OPEN_CREATE)) return fd;
    }
    const int fd = ::openat(dir, leaf, access | kOpen | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return fd;
    created = true;
    (void)::fchmod(fd, 0600);  // the umask may have taken the owner's bits
    return fd;
}

// The file behind `name`, opened here and judged on its descriptor: in the store's folder
// (the one checked before), a regular file of ours with one link; the database itself the
// very file checked before. errno-style failures otherwise.
Checked open_checked(sqlite3_filename name, int flags, bool main_db) {
    const sqlite3_filename db = main_db ? name : sqlite3_filename_database(name);
    if (!db || !sqlite3_uri_parameter(db, "ino") || !sqlite3_uri_parameter(db, "dirino"))
        return fail(EPERM);
    const std::string_view full(name);
    const std::string_view db_name(db);
    const auto slash = full.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == full.size())
        return fail(EPERM);
    const std::string dir_path(full.substr(0, slash));
    if (db_name.rfind('/') != slash || db_name.substr(0, slash) != dir_path) return fail(EXDEV);

    Checked c;
    c.dir.reset(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!c.dir || ::fstat(c.dir.get(), &st) != 0) return fail(errno);
    if (id_of(st) != param_id(db, "dirdev", "dirino")) return fail(EXDEV);
    c.fd.reset(open_leaf(c.dir.get(), name + slash + 1, flags, c.created));
    if (!c.fd || ::fstat(c.fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (st.st_uid != ::geteuid()) return fail(EPERM);
    if (st.st_nlink != 1) return fail(EMLINK);
    if (main_db && id_of(st) != param_id(db, "dev", "ino")) return fail(EXDEV);
    return c;
}

int g_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* g = new (file) GuardedFile{};  // trivially destructible: SQLite frees the memory
    g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    g->fd = -1;
    g->dir = -1;
    if (!name) {
        // Temporary files have no name: the unix layer makes them new and unlinks them itself.
        sqlite3_vfs* base = base_of(vfs);
        const int rc = base->xOpen(base, name, g->real, flags, out);
        if (rc == SQLITE_OK && g->real->pMethods) g->base.pMethods = &kForwardedMethods;
        return rc;
    }
    const bool main_db = flags & SQLITE_OPEN_MAIN_DB;
    Checked c = (flags & kCheckedKinds) ? open_checked(name, flags, main_db) : fail(EPERM);
    if (c.error) {
        errno = c.error;
        return SQLITE_CANTOPEN;
    }
    struct stat st {};
    if (::fstat(c.fd.get(), &st) != 0) return SQLITE_CANTOPEN;
    g->leaf = sqlite3_mprintf("%s", std::strrchr(name, '/') + 1);
    if (!g->leaf) return SQLITE_NOMEM;
    // From here on the file is this descriptor: its name is never opened again.
    g->id = id_of(st);
    g->sync_dir = c.created;
    g->lock = SQLITE_LOCK_NONE;
    g->fd = c.fd.release();
    g->dir = c.dir.release();
    g->base.pMethods = &kCheckedMethods;
    if (out) *out = flags;
    return SQLITE_OK;
}

std::string unavailable_text(std::string_view why) {
    return fmt::format(
        "Kontrolu souborů úložiště nelze zapnout ({}), a bez ní by podvržený odkaz mohl poslat "
        "data aplikace i device token do cizího souboru. Úložiště proto neotevírám.",
        why);
}

}  // namespace

CoreResult<void> check_base(const sqlite3_vfs* base) {
    if (!base) return std::unexpected(CoreError::state(unavailable_text("SQLite nemá VFS unix")));
    if (base->iVersion < 2 || !base->xOpen || !base->xCurrentTimeInt64)
        return std::unexpected(CoreError::state(
            unavailable_text(fmt::format("VFS {} je verze {}", base->zName, base->iVersion))));
    return {};
}

CoreResult<const char*> checked_vfs() {
    // SQLite keeps the registered VFS for the life of the process; so does this.
    static sqlite3_vfs vfs{};
    static CoreResult<void> installed = [] {
        sqlite3_vfs* base = sqlite3_vfs_find("unix");
        if (auto ok = check_base(base); !ok) return ok;
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
        vfs.mxPathname = base->mxPathname;
        vfs.zName = kVfsName;
        vfs.pAppData = base;
        vfs.xOpen = g_open;
        forward_to_base(vfs);
        if (const int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK)
            return CoreResult<void>(std::unexpected(CoreError::state(
                unavailable_text(fmt::format("registrace VFS selhala: {}", sqlite3_errstr(rc))))));
        return CoreResult<void>{};
    }();
    if (!installed) return std::unexpected(installed.error());
    return kVfsName;
}

std::string uri(const std::filesystem::path& path, const Expected& expected) {
    std::string out = "file:";
    for (const unsigned char ch : path.native()) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || (ch != 0 && std::strchr("/-._~", ch));
        if (plain) {
            out += static_cast<char>(ch);
        } else {
            out += fmt::format("%{:02X}", ch);
        }
    }
    // Hexadecimal carries all 64 bits (sqlite3_uri_int64 reads 0x… as the bit pattern).
    out += fmt::format("?dirdev=0x{:x}&dirino=0x{:x}&dev=0x{:x}&ino=0x{:x}",
                       static_cast<unsigned long long>(expected.dir.dev),
                       static_cast<unsigned long long>(expected.dir.ino),
                       static_cast<unsigned long long>(expected.file.dev),
                       static_cast<unsigned long long>(expected.file.ino));
    return out;
}

}  // namespace kelvarin::store_vfs
