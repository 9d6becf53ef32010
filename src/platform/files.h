// File operations whose behaviour differs by system. Paths are std::filesystem
// paths (native); error texts are the system's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace kest::platform {

// The system's text for an error from std::filesystem or a file operation.
std::string error_text(const std::error_code& ec);

// What kind of failure such an error is, as system_error_code tells it for the
// system's codes (errno values included); Other for any other category.
ErrorCode error_code_of(const std::error_code& ec);

// The error as an Error: its text (error_text) and its kind (error_code_of).
inline Error file_error(const std::error_code& ec) { return fail(error_text(ec), error_code_of(ec)); }

// The whole file. The error is the system's error text.
Result<std::string> read_file(const std::filesystem::path& file);

// Appends bytes to the file (created when missing), then closes it.
Status append_to_file(const std::filesystem::path& file, std::string_view bytes);

// Writes the bytes to a sibling temporary file, flushes it to disk and renames it
// over the target, so a crash leaves either the old or the new content. The error
// is the system's error text.
Status write_file_replacing(const std::filesystem::path& file, std::string_view bytes);

// Proves that a file can be created under this name: creates it and removes it
// again, so that nothing stays behind even when the process is killed in
// between. Windows deletes the file when its handle closes, which the system
// also does for a killed process; Linux creates it without a name in the same
// folder (O_TMPFILE), with the same permission check. Where neither is
// available the name is created and unlinked at once. An existing file of that
// name is removed. Success means the file could be created (a failed removal
// does not change that); the error is the system's error text.
Status probe_file_creation(const std::filesystem::path& file);

// Removes the file (or empty folder, or link) when it is there; a failure is
// ignored.
void remove_quietly(const std::filesystem::path& path);

// What the folder holds, as paths below it (`folder` / name, in the form the
// folder was given), "." and ".." left out, in the order the system lists them;
// at most `most` of them. The error is the system's, for a folder that cannot
// be listed. Windows lists through its own calls, in the "\\?\" form when the
// path is long: the runtime's folder iteration (std::filesystem's) lists the
// working folder instead of one whose path reaches 260 units.
Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder,
                                                       std::size_t most = std::numeric_limits<std::size_t>::max());

// Removes the path and, when it is a folder, everything below it; a link (see
// path_kind) is removed itself, never what it names. Nothing there is no
// failure. The error is the system's, for the first item that could not be
// listed or removed.
Status remove_tree(const std::filesystem::path& path);

}  // namespace kest::platform
