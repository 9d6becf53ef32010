/*
 * Multiplies the blocks open to unprivileged users by their size, capped at the largest 64-bit
 * value.
 */
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <limits>

namespace kest::platform {

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  const std::uint64_t blocks = info.f_bavail;
  // f_bavail counts units of f_frsize; f_bsize stands in when that is 0.
  const std::uint64_t size = info.f_frsize ? info.f_frsize : info.f_bsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

}  // namespace kest::platform
