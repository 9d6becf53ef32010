// Disk volumes and how their file systems name files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kest::platform {

// Bytes the current user may still write on the volume that holds `folder`
// (Windows: GetDiskFreeSpaceExW, free bytes available to the caller; POSIX:
// statvfs available blocks). Nothing when the system does not answer.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& folder);

// Windows file systems treat names that differ only in letter case as one file;
// Linux ones do not.
#ifdef _WIN32
inline constexpr bool FILE_NAMES_IGNORE_CASE = true;
#else
inline constexpr bool FILE_NAMES_IGNORE_CASE = false;
#endif

}  // namespace kest::platform
