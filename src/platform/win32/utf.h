// UTF-8 <-> UTF-16 for the Win32 implementation.
#pragma once

#include <string>
#include <string_view>

namespace kest::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace kest::platform::win32
