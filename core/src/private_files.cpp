#include "kelvarin/core/private_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin {

namespace {

// "nobody, uid 65534", or "uid 1234" for a user the user database does not know.
std::string owner_text(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
        return fmt::format("{}, uid {}", found->pw_name, uid);
    }
    return fmt::format("uid {}", uid);
}

std::string shown(const std::filesystem::path& p) {
    return utf8::lossy(p.native());
}

enum class Walk { Create, ExistingOnly };

// One folder, `name` in the folder `parent`: opened without following a link, then judged on
// what was opened. `dir` names it in the texts.
CoreResult<UniqueFd> open_one_dir(int parent, const std::string& name,
                                  const std::filesystem::path& dir) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if ((err == ELOOP || err == ENOTDIR) &&
            ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(CoreError::state(link_refusal_text(dir, st.st_uid)));
        }
        return std::unexpected(CoreError(IoError::from_errno(err)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError(IoError::last()));
    if (st.st_uid != ::geteuid())
        return std::unexpected(CoreError::state(foreign_refusal_text(dir, st.st_uid)));
    mode_t bits = st.st_mode & 0777;
    if (bits != kPrivateDirMode) {
        (void)::fchmod(fd.get(), kPrivateDirMode);
        if (::fstat(fd.get(), &st) == 0) bits = st.st_mode & 0777;
        if (bits & 0077) return std::unexpected(CoreError::state(open_dir_refusal_text(dir, bits)));
    }
    return fd;
}

bool is_missing(const CoreError& e) {
    const IoError* io = e.get<IoError>();
    return io && io->raw_os_error() == ENOENT;
}

// From the data directory down, each folder opened relative to the one above it, so that no
// folder can be swapped for a link between its check and the next step. With `ExistingOnly`
// a missing folder ends the walk with ENOENT.
CoreResult<UniqueFd> walk_private_dirs(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& dir, Walk walk) {
    const auto rel = dir.lexically_relative(data_dir);
    if (rel.empty() || *rel.begin() == "..") {
        // Not below the data directory: nothing of ours to vouch for.
        return std::unexpected(
            CoreError::state(fmt::format("{} neleží v datovém adresáři", shown(dir))));
    }
    if (walk == Walk::Create) {
        if (auto d = create_private_dirs(data_dir); !d)
            return std::unexpected(CoreError(d.error()));
    }
    // The data directory itself is the application's to judge before anything runs.
    UniqueFd cur(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return std::unexpected(CoreError(IoError::last()));
    std::filesystem::path at = data_dir;
    for (const auto& part : rel) {
        if (part == ".") continue;
        at /= part;
        if (walk == Walk::Create && ::mkdirat(cur.get(), part.c_str(), kPrivateDirMode) != 0 &&
            errno != EEXIST) {
            return std::unexpected(CoreError(IoError::last()));
        }
        auto next = open_one_dir(cur.get(), part.native(), at);
        if (!next) return std::unexpected(std::move(next.error()));
        cur = std::move(*next);
    }
    return cur;
}

// What makes a file the program's own: a regular file of ours with one link.
enum class Verdict : std::uint8_t { Own, NotRegular, Foreign, Linked };

Verdict judge_file(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return Verdict::NotRegular;
    if (st.st_uid != ::geteuid()) return Verdict::Foreign;
    if (st.st_nlink != 1) return Verdict::Linked;
    return Verdict::Own;
}

}  // namespace

// The verdict as the user's text; a folder or a device in the file's place is an I/O error,
// as if nothing were there to use.
CoreResult<void> judge_own_file(const struct stat& st, const std::filesystem::path& path) {
    switch (judge_file(st)) {
        case Verdict::Own:
            return {};
        case Verdict::NotRegular:
            if (S_ISLNK(st.st_mode))
                return std::unexpected(CoreError::state(link_refusal_text(path, st.st_uid)));
            return std::unexpected(
                CoreError(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
        case Verdict::Foreign:
            return std::unexpected(CoreError::state(foreign_refusal_text(path, st.st_uid)));
        case Verdict::Linked:
            return std::unexpected(
                CoreError::state(hard_link_refusal_text(path, st.st_nlink, st.st_uid)));
    }
    return {};
}

std::optional<std::string> own_file_refusal(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return link_refusal_text(path, st.st_uid);
    if (st.st_uid != ::geteuid()) return foreign_refusal_text(path, st.st_uid);
    if (S_ISREG(st.st_mode) && st.st_nlink != 1)
        return hard_link_refusal_text(path, st.st_nlink, st.st_uid);
    return std::nullopt;
}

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
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), kFlags, kPrivateFileMode));
    if (!fd && errno == EEXIST) {
        // Taking the name away never touches what it named; the file written is a new one.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
        fd.reset(::open(path.c_str(), kFlags, kPrivateFileMode));
    }
    if (!fd) return std::unexpected(IoError::last());
    // The umask may have taken bits away; 0600 is what the owner needs.
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) return std::unexpected(IoError::last());
    return fd;
}

std::expected<UniqueFd, IoError> open_own_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(IoError::last());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
    switch (judge_file(st)) {
        case Verdict::Own:
            break;
        case Verdict::NotRegular:
            return std::unexpected(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        case Verdict::Foreign:
            return std::unexpected(IoError::from_errno(EPERM));
        case Verdict::Linked:
            return std::unexpected(IoError::from_errno(EMLINK));
    }
    // Opened without blocking so that a FIFO in its place cannot hang us; reads block again.
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

CoreResult<UniqueFd> open_own_file_at(int dir_fd, const std::string& name,
                                      const std::filesystem::path& path) {
    UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (err == ELOOP && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(CoreError::state(link_refusal_text(path, st.st_uid)));
        return std::unexpected(CoreError(IoError::from_errno(err)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError(IoError::last()));
    if (auto v = judge_own_file(st, path); !v) return std::unexpected(std::move(v.error()));
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

CoreResult<void> check_own_file_at(int dir_fd, const std::string& name,
                                   const std::filesystem::path& path) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(CoreError(IoError::last()));
    return judge_own_file(st, path);
}

std::string link_refusal_text(const std::filesystem::path& path, uid_t owner) {
    return fmt::format(
        "{} je symbolický odkaz (vlastník {}), přes který by data aplikace mohla skončit jinde. "
        "Nahraď ho "
        "skutečným souborem nebo adresářem.",
        shown(path), owner_text(owner));
}

std::string foreign_refusal_text(const std::filesystem::path& path, uid_t owner) {
    return fmt::format(
        "{} patří jinému uživateli ({}), který by mohl číst nebo podvrhnout data aplikace. Oprav "
        "vlastníka ručně.",
        shown(path), owner_text(owner));
}

std::string hard_link_refusal_text(const std::filesystem::path& path, nlink_t links, uid_t owner) {
    return fmt::format(
        "{} má {} pevné odkazy (vlastník {}), takže je tentýž soubor i jinde a někdo jiný by ho "
        "mohl číst nebo podvrhnout. Nahraď ho vlastní kopií.",
        shown(path), static_cast<unsigned long long>(links), owner_text(owner));
}

std::string open_dir_refusal_text(const std::filesystem::path& path, mode_t bits) {
    return fmt::format(
        "{} je přístupný i ostatním uživatelům (práva {:o}) a práva nejdou opravit, takže do něj "
        "nic neukládám. Oprav práva ručně.",
        shown(path), bits);
}

CoreResult<void> ensure_private_dir(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& dir) {
    if (auto fd = walk_private_dirs(data_dir, dir, Walk::Create); !fd)
        return std::unexpected(std::move(fd.error()));
    return {};
}

CoreResult<void> check_private_dir(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& dir) {
    auto fd = walk_private_dirs(data_dir, dir, Walk::ExistingOnly);
    if (!fd && !is_missing(fd.error())) return std::unexpected(std::move(fd.error()));
    return {};
}

CoreResult<UniqueFd> open_private_dir(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& dir) {
    return walk_private_dirs(data_dir, dir, Walk::ExistingOnly);
}

}  // namespace kelvarin
