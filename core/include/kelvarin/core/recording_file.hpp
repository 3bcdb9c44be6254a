// A row's joined file is <data dir>/recordings/<row id>.<ext> and nothing else. Every caller
// that reads, uploads, renames or removes the file that a row's `file_path` names goes through
// here: the path must be exactly that name, the file is reached through the checked
// recordings/ folder (never through a link), and it is used only as a regular file of ours
// with one link. A row can be written by others (a restored store, a hand edit): its path
// must not reach any other file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/fd.hpp"

namespace kelvarin {

// Opens the row's file for reading. A missing file is an `Io` error (ENOENT; a folder in its
// place is EISDIR); any other refusal is a `State` error whose text names the cause.
CoreResult<UniqueFd> open_recording_file(const std::filesystem::path& data_dir, std::string_view id,
                                         std::string_view file_path);

// Removes the row's file; one that is not there is no error. A refusal leaves the file and
// whatever the path names as they are.
CoreResult<void> remove_recording_file(const std::filesystem::path& data_dir, std::string_view id,
                                       std::string_view file_path);

// Gives the row's file the name of `new_id` (the extension kept), never over another file.
// Returns the new path, as the row stores it.
CoreResult<std::string> rename_recording_file(const std::filesystem::path& data_dir,
                                              std::string_view old_id, std::string_view new_id,
                                              std::string_view file_path);

// Whether an error of the calls above says that no file was there.
bool recording_file_missing(const CoreError& error);

}  // namespace kelvarin
