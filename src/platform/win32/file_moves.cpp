#include "platform/file_moves.h"

#include <windows.h>

#include "platform/process.h"

namespace kest::platform {

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No MOVEFILE_COPY_ALLOWED: across volumes this fails with ERROR_NOT_SAME_DEVICE.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(system_error_text(GetLastError()));
  return {};
}

Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return fail(system_error_text(GetLastError()));
  return {};
}

}  // namespace kest::platform
