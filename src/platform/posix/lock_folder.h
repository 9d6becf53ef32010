// Where the POSIX lock files and sockets of the launcher lie.
#pragma once

#include <filesystem>

namespace kest::platform::posix {

// $XDG_RUNTIME_DIR, else the temporary folder.
std::filesystem::path lock_folder();

}  // namespace kest::platform::posix
