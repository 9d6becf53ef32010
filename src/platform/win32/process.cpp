/*
 * Wraps the Win32 calls about the process itself: its arguments, environment, executable path,
 * console, error texts and memory. Names, values and prompts are widened for the system and its
 * wide results narrowed, while write_stdout and write_stderr pass their bytes on unconverted. No
 * state is kept here between calls, but set_env changes the environment of the whole process, and
 * the console functions attach or change the console for the length of a call.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/utf.h"

namespace kest::platform {

using win32::narrow;
using win32::widen;

// The parameters go unused: the wide command line keeps characters that the ANSI code page behind
// char** may not hold. The result is empty if parsing fails.
std::vector<std::string> command_line_args(int, char**) {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::optional<std::string> get_env(const char* name) {
  const std::wstring wname = widen(name);
  // Asked with no buffer, the call returns the length with the terminator, while the second call
  // returns it without. For the value abc, n is 4 and got is 3, so the resize drops the extra
  // null.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return narrow(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  // The launcher reads its environment through GetEnvironmentVariableW only.
  const std::wstring wname = widen(name);
  if (value) {
    const std::wstring wvalue = widen(*value);
    SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  } else {
    // A null value deletes the variable, whereas an empty string would leave it set but empty.
    SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A full buffer means the path was cut, so only n below the size marks a whole path. The
    // buffer grows from 260 to 520, 1040 and so on until it fits.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

namespace {
void write_handle(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
      return;
    text.remove_prefix(written);
  }
}
}  // namespace

void write_stderr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  write_handle(h, text);
}

void write_stdout(std::string_view text) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    write_handle(h, text);
    return;
  }
  // A GUI-subsystem program has no console of its own: the one it was started
  // from, when there is one.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    write_handle(out, text);
    CloseHandle(out);
  }
  FreeConsole();
}

// Opens the console itself, so a redirected standard input or output is bypassed. Returns nullopt
// when there is no console or the input ends before a line break, so a partial line is not taken
// as the password.
std::optional<std::string> read_password(std::string_view prompt) {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return std::nullopt;
  }
  SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  const std::wstring wide_prompt = widen(prompt);
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE)
    WriteConsoleW(out, wide_prompt.data(), static_cast<DWORD>(wide_prompt.size()), &written, nullptr);
  std::wstring line;
  bool ended = false;
  for (;;) {
    wchar_t buf[256];
    DWORD got = 0;
    if (!ReadConsoleW(in, buf, 256, &got, nullptr) || got == 0) break;
    line.append(buf, got);
    if (line.find(L'\n') != std::wstring::npos) {
      ended = true;
      break;
    }
  }
  // The saved mode goes back on before the returns below, or the user's console would stay without
  // echo.
  SetConsoleMode(in, mode);
  if (out != INVALID_HANDLE_VALUE) {
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    CloseHandle(out);
  }
  CloseHandle(in);
  if (!ended) return std::nullopt;
  // ended guarantees that a line break is present, so find_first_of cannot return npos here. The
  // break and what follows it are cut off.
  line.erase(line.find_first_of(L"\r\n"));
  return narrow(line);
}

// Builds text such as "Access is denied. (os error 5)". System messages end in a line break, which
// is trimmed so the code can follow on the same line. A code without a message still yields the
// part with the number.
std::string system_error_text(std::uint32_t code) {
  LPWSTR buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  std::string out = narrow(text);
  out += " (os error " + std::to_string(code) + ")";
  return out;
}

ErrorCode system_error_code(std::uint32_t code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return ErrorCode::AccessDenied;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorCode::NotFound;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorCode::DiskFull;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorCode::SharingViolation;
    default:
      return ErrorCode::Other;
  }
}

std::optional<std::uint64_t> total_physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);  // 64 bytes
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status.ullTotalPhys;
}

// The Windows heap already gives blocks of this kind (over half a megabyte) back
// to the system when they are freed.
void return_large_blocks_promptly() {}

// The Windows heap decommits large free ranges by itself.
void return_freed_memory() {}

}  // namespace kest::platform
