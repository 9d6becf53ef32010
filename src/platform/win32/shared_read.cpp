/*
 * Reads a file that other programs may have open at the same time, either in sequence with read or
 * at a given offset with read_at. Both may return fewer bytes than asked, and zero for a nonempty
 * request means the end of the file.
 */
#include "platform/shared_read.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/process.h"
#include "platform/win32/long_path.h"

namespace kest::platform {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Sharing read, write and delete lets others write, rename or remove the file while this handle is
// open, so its size and content can change between calls.
Result<SharedReadFile> SharedReadFile::open(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(win32::long_form(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return system_error(GetLastError());
  return SharedReadFile(reinterpret_cast<std::intptr_t>(h));
}

Result<std::size_t> SharedReadFile::read(void* buffer, std::size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_.get()), buffer, want, &got, nullptr)) return system_error(GetLastError());
  return static_cast<std::size_t>(got);
}

Result<std::size_t> SharedReadFile::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  // On a handle opened for synchronous use, an OVERLAPPED offset makes the read
  // positional and the call still waits for its bytes.
  OVERLAPPED at{};
  // An offset of 0x100000005 splits into Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_.get()), buffer, want, &got, &at)) {
    const DWORD error = GetLastError();
    // A positional read at or past the end fails with this code, where read would succeed with 0
    // bytes; here both give the caller 0.
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return system_error(error);
  }
  return static_cast<std::size_t>(got);
}

Result<std::uint64_t> SharedReadFile::size() const {
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(as_handle(handle_.get()), &length)) return system_error(GetLastError());
  return static_cast<std::uint64_t>(length.QuadPart);
}

}  // namespace kest::platform
