/*
 * Hands an address to the shell's open verb, but only after is_web_address accepts it, so other
 * text does not reach ShellExecuteW from here.
 */
#include "platform/open_link.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/utf.h"

namespace kest::platform {

bool open_link(std::string_view address) {
  if (!is_web_address(address)) return false;
  const std::wstring url = win32::widen(address);
  const HINSTANCE rc = ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success with a value above 32.
  return reinterpret_cast<INT_PTR>(rc) > 32;
}

}  // namespace kest::platform
