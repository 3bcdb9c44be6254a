#include "datadir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kelvarin::app {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class RealFs final : public FsOps {
public:
    std::expected<mode_t, int> mode(const std::filesystem::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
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
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    int set_mode(const std::filesystem::path& path, mode_t mode) override {
        return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
    }
};

std::string open_to_others(const std::filesystem::path& p, mode_t bits) {
    return fmt::format(
        "{} je čitelný i pro ostatní uživatele (práva {:o}). Device token v něm není v bezpečí — oprav práva ručně.",
        p.string(), bits);
}

// Repairs `path` to `wanted`; the problem when the bits then still hold any of `forbidden`.
std::optional<std::string> repair(FsOps& fs, const std::filesystem::path& path, mode_t wanted, mode_t forbidden) {
    auto m = fs.mode(path);
    if (!m) return fmt::format("Práva k {} nelze přečíst: {}", path.string(), errno_text(m.error()));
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

std::optional<std::string> prepare_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& db_path,
                                            FsOps& fs) {
    if (!fs.mode(data_dir)) {
        if (const int err = fs.make_dirs(data_dir, 0700)) {
            return fmt::format("Adresář {} nelze vytvořit: {}. Nahrávky ani token nelze uložit.", data_dir.string(),
                               errno_text(err));
        }
    }
    if (const int err = fs.touch(db_path, 0600)) {
        return fmt::format("Databázi {} nelze vytvořit: {}.", db_path.string(), errno_text(err));
    }
    if (auto p = repair(fs, data_dir, 0700, 0077)) return p;
    return repair(fs, db_path, 0600, 0177);
}

void create_private_dirs(const std::filesystem::path& data_dir, FsOps& fs) {
    (void)fs.make_dirs(data_dir, 0700);
    for (const char* sub : {"logs", "segments", "recordings", "test"}) (void)fs.make_dirs(data_dir / sub, 0700);
}

InstanceLock take_instance_lock(const std::filesystem::path& data_dir) {
    InstanceLock lock;
    const auto path = data_dir / kInstanceLockFile;
    lock.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.fd) {
        lock.error = fmt::format("{}: {}", path.string(), errno_text(errno));
        return lock;
    }
    for (;;) {
        if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) == 0) {
            lock.outcome = InstanceLock::Outcome::Acquired;
            return lock;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            lock.outcome = InstanceLock::Outcome::HeldElsewhere;
        } else {
            lock.error = fmt::format("{}: {}", path.string(), errno_text(errno));
        }
        lock.fd.reset();
        return lock;
    }
}

}  // namespace kelvarin::app
