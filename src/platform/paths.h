// UTF-8 text <-> filesystem paths. Every path that crosses a module boundary as
// text is UTF-8; std::filesystem::path holds the native form (UTF-16 on Windows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace kest {

inline std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Whether a file name is valid Unicode text: UTF-8 on Linux, UTF-16 without
// unpaired surrogates on Windows.
inline bool is_valid_unicode_name(const std::filesystem::path& name) {
#ifdef _WIN32
  const std::wstring& native = name.native();
  for (std::size_t i = 0; i < native.size(); ++i) {
    const auto c = static_cast<std::uint32_t>(native[i]);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= native.size()) return false;
      const auto next = static_cast<std::uint32_t>(native[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
#else
  return is_valid_utf8(name.native());
#endif
}

}  // namespace kest
