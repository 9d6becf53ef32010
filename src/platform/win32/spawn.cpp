/*
 * Starts programs with CreateProcessW and splits command lines into arguments. start_process
 * returns as soon as the child exists, while run_process stays until it ends and returns its exit
 * code. Both go through create, which hands them two open handles to close.
 */
#include "platform/spawn.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/process.h"
#include "platform/win32/utf.h"

namespace kest::platform {

namespace {

Result<PROCESS_INFORMATION> create(const ProcessLaunch& launch) {
  const std::wstring application = launch.application.wstring();
  // CreateProcessW may write into the command line buffer: give it its own copy.
  std::wstring command_line = win32::widen(launch.command_line);
  // Kept in a local so its pointer stays valid during the call; without a folder, null is passed
  // and the child starts in this process's current folder.
  const std::wstring folder = launch.working_folder ? launch.working_folder->wstring() : std::wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const DWORD flags = launch.unicode_environment ? CREATE_UNICODE_ENVIRONMENT : 0;
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      launch.working_folder ? folder.c_str() : nullptr, &startup, &info))
    return system_error(GetLastError());
  return info;
}

}  // namespace

Status start_process(const ProcessLaunch& launch) {
  auto info = create(launch);
  if (!info) return fail(info.error());
  // Closing the handles does not end the child; it only gives up this process's hold on it.
  CloseHandle(info->hThread);
  CloseHandle(info->hProcess);
  return {};
}

// input_idle bounds only the first wait, for a windowed child to be ready for input. Its result is
// ignored because the second wait, which has no limit, decides when the child has ended.
Result<int> run_process(const ProcessLaunch& launch, std::chrono::milliseconds input_idle) {
  auto info = create(launch);
  if (!info) return fail(info.error());
  (void)WaitForInputIdle(info->hProcess, static_cast<DWORD>(input_idle.count()));
  WaitForSingleObject(info->hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(info->hProcess, &code)) code = 0;
  CloseHandle(info->hThread);
  CloseHandle(info->hProcess);
  return static_cast<int>(code);
}

}  // namespace kest::platform

namespace kest::platform {

std::vector<std::string> split_command_line(std::string_view command_line) {
  std::vector<std::string> args;
  const std::wstring wide = win32::widen(command_line);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace kest::platform
