#include "kelvarin/core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kelvarin {

std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(IoError::from_errno(ENOTDIR));
    }
    if (errno != ENOENT) return std::unexpected(IoError::last());
    const auto parent = dir.parent_path();
    if (parent != dir) {
        if (auto r = create_private_dirs(parent); !r) return r;
    }
    // Another thread or process may have made it meanwhile; that is as good.
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::last());
    }
    return {};
}

std::expected<UniqueFd, IoError> create_private_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       kPrivateFileMode));
    if (!fd) return std::unexpected(IoError::last());
    // A file that existed keeps its old mode through O_TRUNC.
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) return std::unexpected(IoError::last());
    return fd;
}

}  // namespace kelvarin
