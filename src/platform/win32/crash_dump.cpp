#include "platform/crash_dump.h"

#include <windows.h>

#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <string>

#include "platform/long_path.h"
#include "platform/win32/long_path.h"
#include "platform/win32/utf.h"

namespace kest::platform {

namespace {

// Everything the filter needs is prepared at installation, in fixed storage: a
// crashed process may have a broken heap, so the filter allocates nothing.
constexpr std::size_t kPathMax = 32768;
constexpr wchar_t kPrefix[] = L"kestlauncher-";
constexpr wchar_t kSuffix[] = L".dmp";
// "kestlauncher-" "YYYYMMDD-HHMMSS-mmm-" up to ten digits ".dmp" and the terminator.
constexpr std::size_t kNameMax = 48;
constexpr int kListedMax = 64;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

MiniDumpWriteDumpFn g_write_dump = nullptr;
wchar_t g_folder[kPathMax];         // the folder, no trailing separator
wchar_t g_log[kPathMax];            // the debug log
char g_folder_utf8[kPathMax * 3];   // the folder as the log names it
wchar_t g_file[kPathMax + kNameMax];
wchar_t g_names[kListedMax][kNameMax];
char g_line[sizeof g_folder_utf8 + 256];
LONG g_entered = 0;

// The code of the exception raised for a C++ exception that nothing caught (the
// runtime would otherwise abort without a trace).
constexpr DWORD kUncaughtCxxException = 0xE04B4553;
// What the GCC runtime raises for a C++ throw; it reaches the filter when no
// frame catches it.
constexpr DWORD kGccThrow = 0x20474343;

bool is_dump_name(const wchar_t* name) {
  const std::size_t n = std::wcslen(name);
  const std::size_t prefix = std::wcslen(kPrefix);
  const std::size_t suffix = std::wcslen(kSuffix);
  if (n >= kNameMax || n <= prefix + suffix) return false;
  if (std::wcsncmp(name, kPrefix, prefix) != 0 || _wcsicmp(name + n - suffix, kSuffix) != 0) return false;
  for (std::size_t i = prefix; i < n - suffix; ++i)
    if (!(name[i] == L'-' || (name[i] >= L'0' && name[i] <= L'9'))) return false;
  return true;
}

// Deletes the oldest dumps of the folder until `keep` remain. The names start
// with the UTC time, so their order is the order they were written in.
void prune_dumps(int keep) {
  std::swprintf(g_file, sizeof g_file / sizeof g_file[0], L"%ls\\%ls*%ls", g_folder, kPrefix, kSuffix);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(g_file, &found);
  if (find == INVALID_HANDLE_VALUE) return;
  int count = 0;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !is_dump_name(found.cFileName)) continue;
    if (count == kListedMax) {
      // More than the list holds (not written by this launcher's pruning): the
      // newest names stay in the list, sorted below.
      int oldest = 0;
      for (int i = 1; i < count; ++i)
        if (std::wcscmp(g_names[i], g_names[oldest]) < 0) oldest = i;
      if (std::wcscmp(found.cFileName, g_names[oldest]) <= 0) continue;
      std::swprintf(g_file, sizeof g_file / sizeof g_file[0], L"%ls\\%ls", g_folder, g_names[oldest]);
      DeleteFileW(g_file);
      std::wcscpy(g_names[oldest], found.cFileName);
      continue;
    }
    std::wcscpy(g_names[count++], found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  // Insertion sort, oldest first.
  for (int i = 1; i < count; ++i) {
    wchar_t held[kNameMax];
    std::wcscpy(held, g_names[i]);
    int j = i - 1;
    while (j >= 0 && std::wcscmp(g_names[j], held) > 0) {
      std::wcscpy(g_names[j + 1], g_names[j]);
      --j;
    }
    std::wcscpy(g_names[j + 1], held);
  }
  for (int i = 0; i + keep < count; ++i) {
    std::swprintf(g_file, sizeof g_file / sizeof g_file[0], L"%ls\\%ls", g_folder, g_names[i]);
    DeleteFileW(g_file);
  }
}

void append_log_line(const char* line) {
  HANDLE log = CreateFileW(g_log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
  CloseHandle(log);
}

// What the dump's thread writes: g_file, for the crashed thread's exception.
struct DumpJob {
  EXCEPTION_POINTERS* exception = nullptr;
  DWORD thread_id = 0;
  DWORD error = ERROR_SUCCESS;
};
DumpJob g_job;

DWORD WINAPI write_dump_file(void*) {
  HANDLE file = CreateFileW(g_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    g_job.error = GetLastError();
    return 0;
  }
  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = g_job.thread_id;
  info.ExceptionPointers = g_job.exception;
  info.ClientPointers = FALSE;
  const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules);
  const BOOL ok = g_write_dump(GetCurrentProcess(), GetCurrentProcessId(), file, type, &info, nullptr, nullptr);
  g_job.error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  if (!ok) DeleteFileW(g_file);
  return 0;
}

LONG WINAPI write_crash_dump(EXCEPTION_POINTERS* exception) {
  // A second crash (in this filter or another thread) ends the process at once.
  if (InterlockedExchange(&g_entered, 1) != 0) TerminateProcess(GetCurrentProcess(), 0xDEAD);
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  const auto address = reinterpret_cast<unsigned long long>(exception->ExceptionRecord->ExceptionAddress);

  CreateDirectoryW(g_folder, nullptr);
  prune_dumps(CRASH_DUMPS_KEPT - 1);
  SYSTEMTIME t;
  GetSystemTime(&t);
  wchar_t name[kNameMax];
  std::swprintf(name, kNameMax, L"%ls%04u%02u%02u-%02u%02u%02u-%03u-%lu%ls", kPrefix, t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, GetCurrentProcessId(), kSuffix);
  std::swprintf(g_file, sizeof g_file / sizeof g_file[0], L"%ls\\%ls", g_folder, name);

  // The dump is written by a thread of its own: the crashed thread's stack may be
  // exhausted (a stack overflow), and MiniDumpWriteDump needs a deep one.
  g_job.exception = exception;
  g_job.thread_id = GetCurrentThreadId();
  g_job.error = ERROR_PROC_NOT_FOUND;  // no dbghelp.dll
  if (g_write_dump != nullptr) {
    if (HANDLE writer = CreateThread(nullptr, 1 << 20, write_dump_file, nullptr, 0, nullptr)) {
      WaitForSingleObject(writer, INFINITE);
      CloseHandle(writer);
    } else {
      write_dump_file(nullptr);
    }
  }
  const DWORD error = g_job.error;
  const char* what = "";
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: what = " (access violation)"; break;
    case EXCEPTION_STACK_OVERFLOW: what = " (stack overflow)"; break;
    case EXCEPTION_ILLEGAL_INSTRUCTION: what = " (illegal instruction)"; break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: what = " (division by zero)"; break;
    case kGccThrow:
    case kUncaughtCxxException: what = " (a C++ exception nothing caught)"; break;
    default: break;
  }
  // Where it happened, as the symbols kept with a release name it: the module,
  // the offset into it, and the address at the module's preferred base (what
  // addr2line -e kestlauncher.exe.debug takes).
  char where[MAX_PATH + 96] = "";
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(exception->ExceptionRecord->ExceptionAddress), &module)) {
    char path[MAX_PATH] = "";
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    const char* base_name = path;
    for (DWORD i = 0; i < n; ++i)
      if (path[i] == '\\' || path[i] == '/') base_name = path + i + 1;
    const auto base = reinterpret_cast<unsigned long long>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
    const unsigned long long preferred = nt->OptionalHeader.ImageBase;
    std::snprintf(where, sizeof where, " (%s+0x%llX, 0x%llX in its symbols)", base_name, address - base,
                  preferred + (address - base));
  }
  char name_utf8[kNameMax];
  for (std::size_t i = 0; i < kNameMax; ++i) name_utf8[i] = static_cast<char>(name[i]);  // ASCII
  if (error == ERROR_SUCCESS) {
    std::snprintf(g_line, sizeof g_line, "crash: exception 0x%08lX%s at 0x%llX%s; minidump %s\\%s\n", code, what,
                  address, where, g_folder_utf8, name_utf8);
  } else {
    std::snprintf(g_line, sizeof g_line, "crash: exception 0x%08lX%s at 0x%llX%s; no minidump (system error %lu)\n",
                  code, what, address, where, error);
  }
  append_log_line(g_line);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install_crash_dumps(const std::filesystem::path& folder, const std::filesystem::path& log_file) {
  std::wstring dir = folder.wstring();
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  // The log names the folder as the player knows it; the file calls take it in
  // the "\\?\" form where a dump's path would reach Windows' short limit.
  const std::string dir_utf8 = win32::narrow(dir);
  if (dir.size() + 1 + kNameMax >= MAX_PATH - 12) dir = long_path(dir).native();
  const std::wstring log = win32::long_form(log_file);
  if (dir.empty() || dir.size() >= kPathMax - kNameMax || log.size() >= kPathMax ||
      dir_utf8.size() >= sizeof g_folder_utf8)
    return;
  std::wcscpy(g_folder, dir.c_str());
  std::wcscpy(g_log, log.c_str());
  std::memcpy(g_folder_utf8, dir_utf8.c_str(), dir_utf8.size() + 1);
  // From System32 only, whatever the process's search order is.
  if (HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
    g_write_dump = reinterpret_cast<MiniDumpWriteDumpFn>(
        reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  // The filter's answer ends the process without the system's error report. (No
  // error mode is set: the game client would inherit it.)
  SetUnhandledExceptionFilter(write_crash_dump);
  std::set_terminate([] { RaiseException(kUncaughtCxxException, EXCEPTION_NONCONTINUABLE, 0, nullptr); });
}

}  // namespace kest::platform
