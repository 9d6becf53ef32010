#include "platform/file_moves.h"

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <system_error>

#include "platform/long_path.h"
#include "platform/process.h"
#include "platform/win32/long_path.h"

namespace kest::platform {

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No MOVEFILE_COPY_ALLOWED: across volumes this fails with ERROR_NOT_SAME_DEVICE
  // instead of letting the system copy into the final name.
  constexpr DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(win32::long_form(from).c_str(), win32::long_form(to).c_str(), flags)) return {};
  const DWORD error = GetLastError();
  // Windows refuses to replace a read-only file. The new file takes its place
  // all the same (without the attribute); the old one keeps it if that fails.
  const DWORD attributes = GetFileAttributesW(win32::long_form(to).c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) || !(attributes & FILE_ATTRIBUTE_READONLY) ||
      !SetFileAttributesW(win32::long_form(to).c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
    return system_error(error);
  if (MoveFileExW(win32::long_form(from).c_str(), win32::long_form(to).c_str(), flags)) return {};
  const DWORD again = GetLastError();
  SetFileAttributesW(win32::long_form(to).c_str(), attributes);
  return system_error(again);
}

Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CopyFileW(win32::long_form(from).c_str(), win32::long_form(to).c_str(), FALSE)) return system_error(GetLastError());
  return {};
}

namespace {

// The mount point of the volume that holds the path ("C:\\", "D:\\", or a folder
// where a volume is mounted), or nothing when the system cannot tell.
std::optional<std::wstring> volume_root(const std::filesystem::path& p) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(p, ec);
  if (ec) return std::nullopt;
  // A long path is asked in the "\\?\" form; the answer is compared in the
  // usual one, whichever form each path came in.
  const std::wstring full = win32::long_form(absolute);
  std::wstring root(MAX_PATH + 1, L'\0');
  for (int i = 0; i < 4; ++i) {
    if (GetVolumePathNameW(full.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
      root.resize(wcslen(root.c_str()));
      return usual_form(std::filesystem::path(root)).native();
    }
    if (GetLastError() != ERROR_FILENAME_EXCED_RANGE) return std::nullopt;
    root.assign(root.size() * 4, L'\0');
  }
  return std::nullopt;
}

}  // namespace

bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ra = volume_root(a);
  const auto rb = volume_root(b);
  if (!ra || !rb) return true;
  return CompareStringOrdinal(ra->c_str(), static_cast<int>(ra->size()), rb->c_str(), static_cast<int>(rb->size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace kest::platform
