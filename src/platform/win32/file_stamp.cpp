/*
 * Builds a file's stamp (size, times and identity) from an open handle. Both overloads end in the
 * same helper, so a stamp taken by path and one taken from an open file compare field by field.
 */
#include "platform/file_stamp.h"

#include <windows.h>

#include "platform/process.h"
#include "platform/unique_handle.h"
#include "platform/win32/long_path.h"

namespace kest::platform {

namespace {

// FILETIME ticks (100 ns since 1601) to nanoseconds since 1970.
std::int64_t nanoseconds(std::int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

// Joins the halves unsigned before the cast, since the low half must not be sign-extended into the
// high one.
std::int64_t ticks(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

Result<FileStamp> stamp_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return system_error(GetLastError());
  // The path overload can open directories because of its backup flag, so they are turned away
  // here.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("not a regular file");
  // The change time is not in the first structure. NTFS also moves it when only attributes or the
  // name change.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return system_error(GetLastError());
  FileStamp stamp;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified_ns = nanoseconds(ticks(info.ftLastWriteTime));
  stamp.changed_ns = nanoseconds(basic.ChangeTime.QuadPart);
  stamp.volume = info.dwVolumeSerialNumber;
  // The index identifies a file only within its volume, so it counts together with the serial
  // number above. High 1 and low 5 give 4294967301.
  stamp.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
}

}  // namespace

Result<FileStamp> file_stamp(const std::filesystem::path& file) {
  // Attributes only: no read access needed, and nobody's sharing refused.
  FileHandle h(reinterpret_cast<std::intptr_t>(
      CreateFileW(win32::long_form(file).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (!h.valid()) return system_error(GetLastError());
  return stamp_of(reinterpret_cast<HANDLE>(h.get()));
}

// The handle is borrowed: it stays open and remains the property of the file object.
Result<FileStamp> file_stamp(const SharedReadFile& file) {
  return stamp_of(reinterpret_cast<HANDLE>(file.native_handle()));
}

}  // namespace kest::platform
