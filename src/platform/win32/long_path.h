// Paths for the wide-character file calls of the Win32 implementation.
#pragma once

#include <filesystem>
#include <string>

namespace kest::platform::win32 {

// A long absolute path (from MAX_PATH − 12 units on, CreateDirectoryW's limit)
// in the "\\?\" form ("\\?\C:\…", "\\?\UNC\server\share\…"), which every file
// call takes up to 32767 units whatever the system's long-path setting; its
// separators turned to '\' and "." and ".." resolved first, since the prefix
// turns Windows' own rewriting of the path off. A shorter, a relative or an
// already prefixed path is given as it is.
std::wstring long_form(const std::filesystem::path& path);

}  // namespace kest::platform::win32
