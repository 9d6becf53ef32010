#include "platform/win32/long_path.h"

#include <windows.h>

#include <optional>

#include "platform/long_path.h"

namespace kest::platform {

namespace win32 {

static bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

namespace {

// The prefixed form of an absolute path, or nothing for any other.
std::optional<std::wstring> prefixed(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.starts_with(L"\\\\?\\") || native.starts_with(L"\\\\.\\")) return native;
  if (native.size() > 2 && separator(native[0]) && separator(native[1])) {
    // "\\server\share\…": what follows the two separators, as a path of its own.
    std::filesystem::path rest = std::filesystem::path(native.substr(2)).lexically_normal();
    rest.make_preferred();
    return L"\\\\?\\UNC\\" + rest.native();
  }
  std::filesystem::path normal = path.lexically_normal();
  normal.make_preferred();
  const std::wstring& p = normal.native();
  const bool drive = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
                     p[1] == L':' && p[2] == L'\\';
  if (drive) return L"\\\\?\\" + p;
  return std::nullopt;
}

}  // namespace

std::wstring long_form(const std::filesystem::path& path) {
  if (path.native().size() < MAX_PATH - 12) return path.native();
  return prefixed(path).value_or(path.native());
}

}  // namespace win32

std::filesystem::path long_path(const std::filesystem::path& path) {
  // "\\server\share\…" and "\\?\…" are absolute already (std::filesystem does
  // not always tell), and absolute() would put a drive before them.
  const std::wstring& native = path.native();
  const bool network_or_long = native.size() > 2 && win32::separator(native[0]) && win32::separator(native[1]);
  std::error_code ec;
  const std::filesystem::path absolute =
      network_or_long || path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) return path;
  if (auto p = win32::prefixed(absolute)) return std::filesystem::path(*p);
  return path;
}

std::filesystem::path for_file_calls(const std::filesystem::path& path) {
  return path.native().size() < MAX_PATH - 12 ? path : long_path(path);
}

std::filesystem::path usual_form(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + native.substr(8));
  if (native.starts_with(L"\\\\?\\")) return std::filesystem::path(native.substr(4));
  return path;
}

}  // namespace kest::platform
