/*
 * Tells whether this process runs elevated, and runs another program elevated through the shell's
 * runas verb, blocking until it exits.
 */
#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/process.h"
#include "platform/win32/utf.h"

namespace kest::platform {

bool process_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

std::vector<std::string> process_arguments() { return command_line_args(0, nullptr); }

ElevatedRun run_elevated(const ElevationRequest& request) {
  // The structure below holds bare pointers into these strings, so they must live until
  // ShellExecuteExW returns.
  const std::wstring file = request.program.wstring();
  const std::wstring parameters = win32::widen(request.parameters);
  const std::wstring folder = request.working_folder.wstring();

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOCLOSEPROCESS is what fills hProcess; without it there would be nothing to wait on
  // or close.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;  // 0x540
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return {ElevatedRun::Outcome::Failed, static_cast<std::uint32_t>(GetLastError())};
  // The shell can succeed without starting a process, which leaves no exit code to report.
  if (info.hProcess == nullptr) return {ElevatedRun::Outcome::NoProcessHandle, 0};

  DWORD code = 1;
  // A failed wait or query is reported as exit code 1, which the caller cannot tell from a program
  // that exited with 1.
  if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code))
    code = 1;
  CloseHandle(info.hProcess);
  return {ElevatedRun::Outcome::Exited, static_cast<std::uint32_t>(code)};
}

}  // namespace kest::platform
