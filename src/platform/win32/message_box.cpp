/*
 * Shows a modal error box without an owner window; the call returns once the user has dismissed
 * it.
 */
#include "platform/message_box.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace kest::platform {

void show_error_message(std::string_view caption, std::string_view text) {
  const std::wstring wtext = win32::widen(text);
  const std::wstring wcaption = win32::widen(caption);
  MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace kest::platform
