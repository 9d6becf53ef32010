#include "platform/disk.h"

#include <windows.h>

#include <string>

#include "platform/win32/long_path.h"

namespace kest::platform {

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& folder) {
  std::wstring at = win32::long_form(folder);
  // A share's folder is named with a trailing separator, in the "\\?\UNC\" form too.
  if (at.starts_with(L"\\\\?\\") && !at.ends_with(L'\\')) at += L'\\';
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(at.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace kest::platform
