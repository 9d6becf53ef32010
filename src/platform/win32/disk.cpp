/*
 * Reports how many bytes the calling user may still write at a folder, or nothing when the query
 * fails.
 */
#include "platform/disk.h"

#include <windows.h>

namespace kest::platform {

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace kest::platform
