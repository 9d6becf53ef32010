// window-probe: looks up a top-level window by its exact title and either reports
// its state or changes it. For the whole-program tests under Wine.
//
//   window-probe state TITLE      prints "visible=V iconic=I foreground=F" (0 or 1)
//   window-probe minimise TITLE   minimises it
//   window-probe background TITLE makes the desktop's shell window the foreground
//
// Exit status: 0 done, 1 no such window, 2 usage.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win32/utf.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = kest::platform::command_line_args(argc, argv);
  if (args.size() != 3) {
    std::fputs("Usage: window-probe state|minimise|background TITLE\n", stderr);
    return 2;
  }
  HWND hwnd = FindWindowW(nullptr, kest::platform::win32::widen(args[2]).c_str());
  if (hwnd == nullptr) {
    std::printf("no window\n");
    return 1;
  }
  if (args[1] == "state") {
    std::printf("visible=%d iconic=%d foreground=%d\n", IsWindowVisible(hwnd) ? 1 : 0, IsIconic(hwnd) ? 1 : 0,
                GetForegroundWindow() == hwnd ? 1 : 0);
  } else if (args[1] == "minimise") {
    ShowWindow(hwnd, SW_MINIMIZE);
  } else if (args[1] == "background") {
    SetForegroundWindow(GetDesktopWindow());
  } else {
    std::fputs("Usage: window-probe state|minimise|background TITLE\n", stderr);
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
