#include "store_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kelvarin/core/fd.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/private_files.hpp"

namespace kelvarin::store_file {

namespace {

// SQLite's unix layer calls this in place of open(2). Directories (synced after a journal is
// removed) and devices (its source of randomness) pass as they are.
int open_own(const char* path, int flags, int mode) {
    const int fd = ::open(path, flags | O_NOFOLLOW, mode);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || (st.st_uid == ::geteuid() && st.st_nlink == 1)) return fd;
    ::close(fd);
    errno = EPERM;
    return -1;
}

}  // namespace

CoreResult<void> prepare(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto d = create_private_dirs(path.parent_path()); !d)
            return std::unexpected(CoreError(d.error()));
    }
    UniqueFd fd(::open(path.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       kPrivateFileMode));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(CoreError::state(link_refusal_text(path, st.st_uid)));
        return std::unexpected(CoreError(IoError::from_errno(err)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError(IoError::last()));
    if (st.st_uid != ::geteuid())
        return std::unexpected(CoreError::state(foreign_refusal_text(path, st.st_uid)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            CoreError(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
    if (st.st_nlink != 1)
        return std::unexpected(
            CoreError::state(hard_link_refusal_text(path, st.st_nlink, st.st_uid)));
    return {};
}

void guard_opens() {
    // The unix layer's table of system calls is the library's own; it is set once, to a
    // function without state, before the first connection.
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall ||
            vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_own)) !=
                SQLITE_OK) {
            log::warn(log::target::kStore, "kontrolu otevíraných souborů úložiště nelze zapnout");
        }
    });
}

}  // namespace kelvarin::store_file
