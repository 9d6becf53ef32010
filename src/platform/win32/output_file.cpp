/*
 * Writes a file through a Win32 handle. Both openers keep the handle as an integer, and writing
 * and syncing cast it back. Other programs may read, delete or rename the file while it is open,
 * but not open it for writing. Failures carry the system's error code.
 */
#include "platform/output_file.h"

#include <windows.h>

#include "platform/process.h"
#include "platform/win32/long_path.h"

namespace kest::platform {

namespace {
HANDLE h_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(win32::long_form(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return system_error(GetLastError());
  return OutputFile(reinterpret_cast<std::intptr_t>(h));
}

Result<OutputFile> OutputFile::open_end(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(win32::long_form(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return system_error(GetLastError());
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    // Saved first, because CloseHandle may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(h);
    return system_error(error);
  }
  return OutputFile(reinterpret_cast<std::intptr_t>(h));
}

Status OutputFile::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so a call gets at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB when each call writes its whole chunk.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h_of(handle_.get()), p, chunk, &written, nullptr)) return system_error(GetLastError());
    // A success that wrote nothing would leave size unchanged and the loop running, so it counts
    // as a write fault.
    if (written == 0) return system_error(ERROR_WRITE_FAULT);
    p += written;
    size -= written;
  }
  return {};
}

Result<std::uint64_t> OutputFile::append_from(SharedReadFile& source, std::size_t buffer_size) {
  return append_through_buffer(source, buffer_size, 0);
}

// WriteFile hands data to the system at once; nothing waits in user space.
void OutputFile::flush() {}

Status OutputFile::sync() {
  if (!FlushFileBuffers(h_of(handle_.get()))) return system_error(GetLastError());
  return {};
}

}  // namespace kest::platform
