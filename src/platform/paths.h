// UTF-8 text <-> filesystem paths. Every path that crosses a module boundary as
// text is UTF-8; std::filesystem::path holds the native form (UTF-16 on Windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kest {

inline std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace kest
