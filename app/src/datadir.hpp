// The data directory kept private: created 0700, the store's file 0600, with at most one
// problem text for the user. The file operations are injectable (tests run as root, where
// permission failures never happen by themselves).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "kelvarin/core/fd.hpp"

namespace kelvarin::app {

// Each returns 0 or an errno value.
class FsOps {
  public:
    virtual ~FsOps() = default;
    virtual std::expected<mode_t, int> mode(const std::filesystem::path& path) = 0;  // stat
    virtual int make_dirs(const std::filesystem::path& path,
                          mode_t mode) = 0;                                 // missing parents too
    virtual int touch(const std::filesystem::path& path, mode_t mode) = 0;  // append, create
    virtual int set_mode(const std::filesystem::path& path, mode_t mode) = 0;
};
FsOps& real_fs();

// At most one problem text; the first problem ends the checks.
std::optional<std::string> prepare_data_dir(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& db_path,
                                            FsOps& fs = real_fs());

// The folders that hold recordings and logs, created private from the start through core's
// create_private_dirs (an existing one is left as it is): the data directory itself, logs/,
// segments/, recordings/ and test/.
void create_data_dirs(const std::filesystem::path& data_dir);

// Another user who owns the data directory, the store or a log file, or a symbolic link in
// their place, could swap in a store or read the token: such a path is never used (core's
// own_file_refusal judges each).
// The first refusal among `paths`, checked in order (a folder before what it holds).
std::optional<std::string> first_refusal(std::initializer_list<std::filesystem::path> paths);

// A file the program keeps in its own folders, opened (and created with `create_mode` when
// missing) without following a symbolic link; what was opened is a regular file of ours with
// one link, so its mode may be set on `fd`.
struct PrivateFile {
    UniqueFd fd;
    int error = 0;                       // errno when it could not be opened
    std::optional<std::string> refusal;  // a link, a hard link or another user's file: never used
};
// `flags`: the access mode and e.g. O_APPEND; creation, no-follow and close-on-exec are added.
PrivateFile open_private_file(const std::filesystem::path& path, int flags, mode_t create_mode);

// One process per data directory: an exclusive lock on <data dir>/.instance.lock (a regular
// file of ours) and on the folder itself, held while the returned descriptors live. The
// folder's lock keeps a second instance off even when the file is deleted under a running one.
// Anything but another holder is `Failed`: the start-up then ends, since without the lock
// nothing keeps a second instance off the first one's recording.
struct InstanceLock {
    enum class Outcome { Acquired, HeldElsewhere, Failed };
    Outcome outcome = Outcome::Failed;
    UniqueFd fd;
    UniqueFd dir_fd;
    std::string error;  // for Failed: the user's text naming the file and the cause
};
inline constexpr const char* kInstanceLockFile = ".instance.lock";
InstanceLock take_instance_lock(const std::filesystem::path& data_dir);

}  // namespace kelvarin::app
