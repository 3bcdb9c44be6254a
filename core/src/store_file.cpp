/*
 * Gets the database file ready before SQLite opens it, and explains afterwards why an open was
 * refused. prepare creates the folder and file, checks the opened descriptor and records the
 * identity of both for the VFS to compare. refusal_text runs after a failure and inspects the
 * names again, only to find a message for the user.
 */
#include "store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "kelvarin/core/fd.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::store_file {

namespace {

// Device and inode together identify a file whatever its name, so a replacement under the same
// name is noticed.
store_vfs::FileId id_of(const struct stat& st) {
    return store_vfs::FileId{st.st_dev, st.st_ino};
}

// The folder by a name with no link in it: SQLite refuses a database path through a link.
CoreResult<std::filesystem::path> resolved_folder(const std::filesystem::path& dir) {
    // realpath allocates the result with malloc, hence the free deleter. It fails for a folder
    // that does not exist, so prepare creates the folder first.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
    if (!real) return std::unexpected(CoreError(IoError::last()));
    return std::filesystem::path(real.get());
}

// A null expected skips the identity comparison, for side files whose identity was never recorded.
std::optional<std::string> refusal_of(const std::filesystem::path& path,
                                      const store_vfs::FileId* expected) {
    // A link, another user's file, a second hard link: as for every file of ours.
    if (auto r = own_file_refusal(path)) return r;
    struct stat st {};
    // A missing file is no reason for a refusal. lstat looks at the name itself and does not
    // follow a link.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    const std::string shown = utf8::lossy(path.native());
    if (S_ISDIR(st.st_mode))
        return fmt::format(
            "{} je adresář, ale úložiště na jeho místě potřebuje vlastní soubor. Odstraň ho nebo "
            "ho přesuň jinam.",
            shown);
    if (!S_ISREG(st.st_mode))
        return fmt::format("{} není obyčejný soubor, takže do něj úložiště nezapisuje.", shown);
    if (expected && id_of(st) != *expected)
        return fmt::format(
            "{} byl během otevírání vyměněn za jiný soubor, takže ho nepoužívám. Spusť aplikaci "
            "znovu.",
            shown);
    return std::nullopt;
}

}  // namespace

CoreResult<Checked> prepare(const std::filesystem::path& given) {
    // Made absolute first, as a bare "a.db" has an empty parent path and would leave no folder to
    // create or open.
    const auto path = std::filesystem::absolute(given);
    if (auto d = create_private_dirs(path.parent_path()); !d)
        return std::unexpected(CoreError(d.error()));
    auto folder = resolved_folder(path.parent_path());
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Only the folder is resolved. The last name stays as given, so that a link in its place is
    // refused below and not silently followed.
    Checked out{*folder / path.filename(), given, {}};
    UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return std::unexpected(CoreError(IoError::last()));
    out.expected.dir = id_of(st);
    // Opened relative to the folder just identified, so file and folder belong together.
    // O_NONBLOCK and O_NOCTTY keep a pipe or terminal found under this name from stalling the open
    // or becoming the controlling terminal.
    UniqueFd fd(::openat(dir.get(), path.filename().c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                         kPrivateFileMode));
    if (!fd) {
        // Saved because the lstat below can overwrite errno.
        const int err = errno;
        if (err == ELOOP && ::lstat(out.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(CoreError::state(link_refusal_text(given, st.st_uid)));
        return std::unexpected(CoreError(IoError::from_errno(err)));
    }
    // Asked of the descriptor, not the name, so the checks and the recorded identity concern the
    // same file.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError(IoError::last()));
    if (auto ok = judge_own_file(st, given); !ok) return std::unexpected(std::move(ok.error()));
    out.expected.file = id_of(st);
    return out;
}

std::optional<std::string> refusal_text(const Checked& file) {
    if (auto r = refusal_of(file.named, &file.expected.file)) return r;
    // SQLite appends these to the database name: "a.db" has "a.db-journal" and "a.db-wal".
    for (const char* suffix : {"-journal", "-wal"}) {
        auto side = file.named;
        side += suffix;
        if (auto r = refusal_of(side, nullptr)) return r;
    }
    return std::nullopt;
}

}  // namespace kelvarin::store_file
