/*
 * Tests code points for white space and trims text by decoding it forwards once, so a multi-byte
 * space is removed whole.
 */
#include "common/white_space.h"

#include <algorithm>

#include "common/utf8.h"

namespace kest {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
  // Starts crossed, so text of spaces alone leaves begin >= end and gives an empty string; " a b "
  // ends with 1 and 4.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto c = next_code_point(text, i);  // a malformed byte is never space
    if (c && is_white_space(*c)) continue;
    begin = std::min(begin, at);
    end = i;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

}  // namespace kest
