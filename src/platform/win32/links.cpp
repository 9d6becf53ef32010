#include "platform/links.h"

#include <windows.h>

#include <string>

#include "platform/long_path.h"
#include "platform/process.h"
#include "platform/unique_handle.h"
#include "platform/win32/long_path.h"

namespace kest::platform {

namespace {

// Reparse points that stand for another name (symbolic links, junctions,
// volume mount points): the tag's name-surrogate bit. Others (cloud files,
// deduplicated files) are the file itself.
constexpr DWORD kNameSurrogate = 0x20000000;

FileHandle open_attributes(const std::filesystem::path& path, DWORD flags) {
  return FileHandle(reinterpret_cast<std::intptr_t>(
      CreateFileW(win32::long_form(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr)));
}

}  // namespace

Result<PathKind> path_kind(const std::filesystem::path& path) {
  // The link itself is opened, never what it names.
  FileHandle h = open_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return system_error(error);
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(h.get()), FileAttributeTagInfo, &info, sizeof info)) {
    // Without the tag, any reparse point counts as a link.
    const DWORD attributes = GetFileAttributesW(win32::long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return system_error(GetLastError());
    info.FileAttributes = attributes;
    info.ReparseTag = kNameSurrogate;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (info.ReparseTag & kNameSurrogate)) return PathKind::Link;
  return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
}

Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
  FileHandle h = open_attributes(path, 0);
  if (!h.valid()) return system_error(GetLastError());
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(h.get()), name.data(),
                                              static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return system_error(GetLastError());
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);
  }
  // "\\?\C:\..." and "\\?\UNC\server\share\..." as the paths the rest of the
  // launcher writes: "C:\..." and "\\server\share\...".
  return usual_form(std::filesystem::path(name));
}

}  // namespace kest::platform
