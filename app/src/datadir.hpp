// The data directory kept private: created 0700, the store's file 0600, with at most one
// problem text for the user. The file operations are injectable (tests run as root, where
// permission failures never happen by themselves).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvarin/core/fd.hpp"

namespace kelvarin::app {

// Each returns 0 or an errno value.
class FsOps {
public:
    virtual ~FsOps() = default;
    virtual std::expected<mode_t, int> mode(const std::filesystem::path& path) = 0;  // stat
    virtual int make_dirs(const std::filesystem::path& path, mode_t mode) = 0;      // missing parents too
    virtual int touch(const std::filesystem::path& path, mode_t mode) = 0;          // append, create
    virtual int set_mode(const std::filesystem::path& path, mode_t mode) = 0;
};
FsOps& real_fs();

// At most one problem text; the first problem ends the checks.
std::optional<std::string> prepare_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& db_path,
                                            FsOps& fs = real_fs());

// The folders that hold recordings and logs, created 0700 from the start (an existing one is
// left as it is): the data directory itself, logs/, segments/, recordings/ and test/.
void create_private_dirs(const std::filesystem::path& data_dir, FsOps& fs = real_fs());

// One process per data directory: an exclusive lock on <data dir>/.instance.lock, held while
// the returned descriptor lives.
struct InstanceLock {
    enum class Outcome { Acquired, HeldElsewhere, Failed };
    Outcome outcome = Outcome::Failed;
    UniqueFd fd;
    std::string error;  // for Failed
};
inline constexpr const char* kInstanceLockFile = ".instance.lock";
InstanceLock take_instance_lock(const std::filesystem::path& data_dir);

}  // namespace kelvarin::app
