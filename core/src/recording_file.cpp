/*
 * Opens, removes and renames the file that belongs to one recording row, and refuses a path that
 * is not exactly the one the row's id leads to. The three operations start in locate, which
 * rebuilds the expected path, compares it with the given text and opens the folder. From there
 * they use the bare name relative to that folder descriptor, so a folder swapped in later under
 * the same path is not the one acted on. Errors come back as values, and only removal treats a
 * missing file as success.
 */
#include "kelvarin/core/recording_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/uuid.hpp"

namespace kelvarin {

namespace {

constexpr std::size_t kMaxExtension = 16;

// The row's file, as its checked folder and its name in it.
struct Located {
    UniqueFd dir;
    std::string name;
    std::string extension;
    std::filesystem::path path;
};

std::string foreign_path_text(std::string_view file_path, std::string_view id,
                              const std::filesystem::path& recordings) {
    return fmt::format(
        "{} není soubor nahrávky {} ve složce {}; jiný soubor nečtu, neodesílám ani nemažu",
        utf8::lossy(file_path), utf8::lossy(id), utf8::lossy(recordings.native()));
}

bool plain_extension(std::string_view ext) {
    // An empty extension is refused too, so a path ending in a dot never matches. The limit counts
    // bytes: 16 pass, 17 do not.
    if (ext.empty() || ext.size() > kMaxExtension) return false;
    for (char c : ext) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// The path must be, byte for byte, the name the join gives this row's file: anything else
// (another folder, "..", a second dot, another row's id) is refused before anything is opened.
CoreResult<Located> locate(const std::filesystem::path& data_dir, std::string_view id,
                           std::string_view file_path) {
    const std::filesystem::path recordings = recordings_dir(data_dir);
    const auto refuse = [&] {
        return std::unexpected(CoreError::state(foreign_path_text(file_path, id, recordings)));
    };
    // The id is checked before it is joined into a path, so it cannot bring in a slash or "..".
    if (data_dir.empty() || !is_canonical_uuid(id)) return refuse();
    // The last dot counts: in "x.tar.gz" the extension is "gz", and the leftover ".tar" then makes
    // the comparison below fail.
    const auto dot = file_path.rfind('.');
    if (dot == std::string_view::npos) return refuse();
    const std::string_view ext = file_path.substr(dot + 1);
    if (!plain_extension(ext)) return refuse();
    const std::filesystem::path expected = joined_path(data_dir, id, ext);
    // Compared in the lossy form because that is the form rename_recording_file returns for
    // storing; a data folder whose name is not valid UTF-8 still matches itself this way.
    if (utf8::lossy(expected.native()) != file_path) return refuse();
    auto dir = open_private_dir(data_dir, recordings);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return Located{std::move(*dir), expected.filename().native(), std::string(ext), expected};
}

}  // namespace

CoreResult<UniqueFd> open_recording_file(const std::filesystem::path& data_dir, std::string_view id,
                                         std::string_view file_path) {
    auto at = locate(data_dir, id, file_path);
    if (!at) return std::unexpected(std::move(at.error()));
    return open_own_file_at(at->dir.get(), at->name, at->path);
}

CoreResult<void> remove_recording_file(const std::filesystem::path& data_dir, std::string_view id,
                                       std::string_view file_path) {
    auto at = locate(data_dir, id, file_path);
    if (!at) {
        // A folder that does not exist means the file is gone as well. A refused path is a state
        // error, not an I/O error, so it is still reported.
        if (recording_file_missing(at.error())) return {};
        return std::unexpected(std::move(at.error()));
    }
    // Judged before the unlink: a name in our own checked folder can only be taken away, never
    // followed, but what is not the row's own file is left for its owner to look at.
    if (auto own = check_own_file_at(at->dir.get(), at->name, at->path); !own) {
        if (recording_file_missing(own.error())) return {};
        return own;
    }
    // ENOENT here means somebody else removed the file after the check, which is the result wanted
    // anyway.
    if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(CoreError(IoError::last()));
    return {};
}

CoreResult<std::string> rename_recording_file(const std::filesystem::path& data_dir,
                                              std::string_view old_id, std::string_view new_id,
                                              std::string_view file_path) {
    // Only the new id needs a check here; locate checks the old one.
    if (!is_canonical_uuid(new_id))
        return std::unexpected(CoreError::state(fmt::format("neplatné id nahrávky: {}", new_id)));
    auto at = locate(data_dir, old_id, file_path);
    if (!at) return std::unexpected(std::move(at.error()));
    if (auto own = check_own_file_at(at->dir.get(), at->name, at->path); !own)
        return std::unexpected(std::move(own.error()));
    const std::filesystem::path renamed = joined_path(data_dir, new_id, at->extension);
    // RENAME_NOREPLACE makes an existing target fail with EEXIST instead of being overwritten.
    // That includes equal old and new ids.
    if (::renameat2(at->dir.get(), at->name.c_str(), at->dir.get(), renamed.filename().c_str(),
                    RENAME_NOREPLACE) != 0) {
        return std::unexpected(CoreError(IoError::last()));
    }
    // Only the disk has changed so far. The row must take over this text together with the new id,
    // or locate will refuse the pair from then on.
    return utf8::lossy(renamed.native());
}

bool recording_file_missing(const CoreError& error) {
    const IoError* io = error.get<IoError>();
    return io && io->raw_os_error() == ENOENT;
}

}  // namespace kelvarin
