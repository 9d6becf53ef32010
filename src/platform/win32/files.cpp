/*
 * Whole-file operations over Win32 handles: read, append, replace, probe and list. Paths go
 * through win32::long_form on their way to the system, and a failed call comes back as an Error
 * made from GetLastError. That value lasts only until another call changes it, so it is captured
 * before handles are closed or leftovers deleted. Replacing a file builds on rename_file, which
 * puts a finished temporary sibling in the target's place.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string_view>

#include "platform/file_moves.h"
#include "platform/process.h"
#include "platform/win32/long_path.h"

namespace kest::platform {

namespace {

Error last_error() { return system_error(GetLastError()); }

// On false the thread's last error is still WriteFile's, which the callers read next.
bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in a DWORD, so a size_t is cut to 1 GiB pieces: 2.5 GiB goes out as 1, 1
    // and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return system_error_text(static_cast<std::uint32_t>(ec.value()));
  return ec.message();
}

// The system category carries GetLastError codes; the generic one the C
// library's errno values.
ErrorCode error_code_of(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return system_error_code(static_cast<std::uint32_t>(ec.value()));
  if (ec.category() != std::generic_category()) return ErrorCode::Other;
  return errno_error_code(ec.value());
}

Result<std::string> read_file(const std::filesystem::path& file) {
  // Full sharing lets the read succeed while another process has the file open for writing, and
  // lets others rename or delete it meanwhile.
  HANDLE h = CreateFileW(win32::long_form(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      const Error err = last_error();
      CloseHandle(h);
      return err;
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

Status append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  // With append access alone, each write lands at the current end of the file, even when another
  // process is appending too.
  HANDLE h = CreateFileW(win32::long_form(file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  bool ok = write_all(h, bytes);
  const Error err = ok ? Error{} : last_error();
  CloseHandle(h);
  if (!ok) return err;
  return {};
}

Status write_file_replacing(const std::filesystem::path& file, std::string_view bytes) {
  std::random_device rd;
  std::filesystem::path tmp = file;
  tmp += L".tmp" + std::to_wstring(rd() % 1000000);
  // CREATE_NEW fails if the random name is taken, so a file already there is never overwritten.
  HANDLE h = CreateFileW(win32::long_form(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // Flushed before the rename, so the final name does not come to stand for data still in the
  // cache.
  if (!write_all(h, bytes) || !FlushFileBuffers(h)) {
    const Error err = last_error();
    CloseHandle(h);
    DeleteFileW(win32::long_form(tmp).c_str());
    return err;
  }
  // Opened without sharing, the temporary file cannot be renamed until this handle is closed.
  CloseHandle(h);
  // The sibling lies on the target's volume: a rename, never a copy.
  if (auto renamed = rename_file(tmp, file); !renamed) {
    DeleteFileW(win32::long_form(tmp).c_str());
    return renamed;
  }
  return {};
}

Status probe_file_creation(const std::filesystem::path& file) {
  // Closing the handle deletes the file, and CREATE_ALWAYS empties one that exists: pass only a
  // name whose content may be lost.
  HANDLE h = CreateFileW(win32::long_form(file).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  CloseHandle(h);
  return {};
}

Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder, std::size_t most) {
  std::vector<std::filesystem::path> held;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(win32::long_form(folder / L"*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Nothing matched: a drive's root lists no "." and "..".
    if (error == ERROR_FILE_NOT_FOUND) return held;
    return system_error(error);
  }
  // Stays so when `most` ends the loop, so a capped listing counts as success and does not tell
  // that entries were left out.
  DWORD error = ERROR_NO_MORE_FILES;
  while (held.size() < most) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") held.push_back(folder / found.cFileName);
    if (!FindNextFileW(find, &found)) {
      error = GetLastError();
      break;
    }
  }
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return system_error(error);
  return held;
}

}  // namespace kest::platform
