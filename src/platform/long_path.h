// The form of a path that the system's file calls take at any length.
#pragma once

#include <filesystem>
#include <string>

#include "platform/paths.h"

namespace kest::platform {

// Windows: the path made absolute, in the "\\?\" form ("\\?\C:\…",
// "\\?\UNC\server\share\…"), which every file call (std::filesystem's too)
// takes up to 32767 units whatever the system's long-path setting; separators
// turned to '\' and "." and ".." resolved first, since the prefix turns
// Windows' own rewriting of the path off. A path already in that form is given
// as it is. Elsewhere: the path as it is.
std::filesystem::path long_path(const std::filesystem::path& path);

// For a file call made with std::filesystem: long_path of a path whose native
// form reaches Windows' short limit (MAX_PATH − 12 units, CreateDirectoryW's),
// the path as it is otherwise. Elsewhere: the path as it is.
std::filesystem::path for_file_calls(const std::filesystem::path& path);

// Windows: a path in the "\\?\" form given back in the usual one ("\\?\C:\…"
// as "C:\…", "\\?\UNC\server\share\…" as "\\server\share\…"), the way the
// player names it; any other path as it is. Elsewhere: the path as it is.
std::filesystem::path usual_form(const std::filesystem::path& path);

// A path as texts show it to the player: UTF-8, in the usual form.
inline std::string shown_path(const std::filesystem::path& path) { return path_utf8(usual_form(path)); }

}  // namespace kest::platform
