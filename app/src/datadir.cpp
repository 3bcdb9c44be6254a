#include "datadir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kelvarin/core/private_files.hpp"

namespace kelvarin::app {
namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Opens `path` itself, never a link's target, to change its mode on the descriptor: a file
// the owner may not read is opened for writing instead.
UniqueFd open_no_follow(const std::filesystem::path& path) {
    constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | kFlags));
    if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_WRONLY | kFlags));
    return fd;
}

class RealFs final : public FsOps {
  public:
    std::expected<mode_t, int> mode(const std::filesystem::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
        return st.st_mode;
    }
    int make_dirs(const std::filesystem::path& path, mode_t mode) override {
        std::filesystem::path sofar;
        for (const auto& part : path) {
            sofar /= part;
            if (::mkdir(sofar.c_str(), mode) != 0 && errno != EEXIST) return errno;
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    int touch(const std::filesystem::path& path, mode_t mode) override {
        auto file = open_private_file(path, O_WRONLY | O_APPEND, mode);
        if (file.refusal) return EPERM;
        return file.fd ? 0 : file.error;
    }
    int set_mode(const std::filesystem::path& path, mode_t mode) override {
        UniqueFd fd = open_no_follow(path);
        if (!fd) return errno;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return errno;
        if (st.st_uid != ::geteuid() || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return EPERM;
        return ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
    }
};

std::string open_to_others(const std::filesystem::path& p, mode_t bits) {
    return fmt::format(
        "{} je čitelný i pro ostatní uživatele (práva {:o}). Device token v něm není v bezpečí — "
        "oprav práva ručně.",
        p.string(), bits);
}

// Repairs `path` to `wanted`; the problem when the bits then still hold any of `forbidden`.
std::optional<std::string> repair(FsOps& fs, const std::filesystem::path& path, mode_t wanted,
                                  mode_t forbidden) {
    auto m = fs.mode(path);
    if (!m)
        return fmt::format("Práva k {} nelze přečíst: {}", path.string(), errno_text(m.error()));
    mode_t bits = *m & 0777;
    if (bits == wanted) return std::nullopt;
    (void)fs.set_mode(path, wanted);
    if (auto again = fs.mode(path)) bits = *again & 0777;
    if (bits & forbidden) return open_to_others(path, bits);
    return std::nullopt;
}

}  // namespace

FsOps& real_fs() {
    static RealFs fs;
    return fs;
}

std::optional<std::string> prepare_data_dir(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& db_path, FsOps& fs) {
    if (!fs.mode(data_dir)) {
        if (const int err = fs.make_dirs(data_dir, 0700)) {
            return fmt::format("Adresář {} nelze vytvořit: {}. Nahrávky ani token nelze uložit.",
                               data_dir.string(), errno_text(err));
        }
    }
    if (const int err = fs.touch(db_path, 0600)) {
        return fmt::format("Databázi {} nelze vytvořit: {}.", db_path.string(), errno_text(err));
    }
    if (auto p = repair(fs, data_dir, 0700, 0077)) return p;
    return repair(fs, db_path, 0600, 0177);
}

void create_data_dirs(const std::filesystem::path& data_dir) {
    // A folder that cannot be made shows up in prepare_data_dir's checks and at its first use.
    (void)create_private_dirs(data_dir);
    for (const char* sub : {"logs", "segments", "recordings", "test"})
        (void)create_private_dirs(data_dir / sub);
}

std::optional<std::string> first_refusal(std::initializer_list<std::filesystem::path> paths) {
    for (const auto& p : paths) {
        if (auto r = own_file_refusal(p)) return r;
    }
    return std::nullopt;
}

PrivateFile open_private_file(const std::filesystem::path& path, int flags, mode_t create_mode) {
    PrivateFile file;
    // O_NONBLOCK: a FIFO in its place must not hang the start-up.
    file.fd.reset(::open(path.c_str(),
                         flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                         create_mode));
    if (!file.fd) {
        file.error = errno;
        if (file.error == ELOOP) file.refusal = own_file_refusal(path);
        return file;
    }
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) {
        file.error = errno;
        file.fd.reset();
        return file;
    }
    // A hard link would be the same file under another name, maybe in someone else's folder.
    if (auto own = judge_own_file(st, path); !own) {
        if (const IoError* io = own.error().get<IoError>()) {
            file.error = io->raw_os_error();
        } else {
            file.refusal = own.error().display();
        }
        file.fd.reset();
    }
    return file;
}

namespace {

std::string lock_failure_text(const std::filesystem::path& path, int err) {
    return fmt::format(
        "Zámek {} nelze vzít ({}), takže by nad stejnými daty mohla běžet i druhá instance a "
        "zničit rozpracovanou nahrávku. Aplikaci proto nespouštím.",
        path.string(), errno_text(err));
}

}  // namespace

InstanceLock take_instance_lock(const std::filesystem::path& data_dir) {
    InstanceLock lock;
    const auto path = data_dir / kInstanceLockFile;
    // Only a lock file of our own locks anything: a link or a folder in its place is refused.
    auto file = open_private_file(path, O_RDWR, 0600);
    if (!file.fd) {
        lock.error = file.refusal ? *file.refusal : lock_failure_text(path, file.error);
        return lock;
    }
    lock.fd = std::move(file.fd);
    lock.dir_fd =
        UniqueFd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.dir_fd) {
        lock.error = lock_failure_text(data_dir, errno);
        lock.fd.reset();
        return lock;
    }
    for (const int fd : {lock.fd.get(), lock.dir_fd.get()}) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) continue;
        if (errno == EWOULDBLOCK) {
            lock.outcome = InstanceLock::Outcome::HeldElsewhere;
        } else {
            lock.error = lock_failure_text(fd == lock.fd.get() ? path : data_dir, errno);
        }
        lock.fd.reset();
        lock.dir_fd.reset();
        return lock;
    }
    lock.outcome = InstanceLock::Outcome::Acquired;
    return lock;
}

}  // namespace kelvarin::app
