// Letter case: ASCII folding for names the system compares that way, and simple
// Unicode lower-casing for texts compared without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace kest {

namespace detail {
template <class Ch>
constexpr Ch ascii_lower_unit(Ch c) {
  return (c >= Ch('A') && c <= Ch('Z')) ? static_cast<Ch>(c - Ch('A') + Ch('a')) : c;
}
template <class Ch>
constexpr bool ascii_iequals(std::basic_string_view<Ch> a, std::basic_string_view<Ch> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_unit(a[i]) != ascii_lower_unit(b[i])) return false;
  return true;
}
}  // namespace detail

// A-Z become a-z; every other byte stays.
constexpr char ascii_lower(char c) { return detail::ascii_lower_unit(c); }
std::string ascii_lower(std::string_view text);

// Equal when A-Z and a-z are taken as the same letters (and nothing else is).
constexpr bool ascii_iequals(std::string_view a, std::string_view b) { return detail::ascii_iequals(a, b); }
constexpr bool ascii_iequals(std::wstring_view a, std::wstring_view b) { return detail::ascii_iequals(a, b); }

// The simple lower-case mapping of one code point (Latin, Greek, Cyrillic,
// Armenian, Georgian, full-width and the other bicameral blocks).
char32_t lower_code_point(char32_t c);

// Simple Unicode lower-casing of UTF-8 text; a malformed byte stays as it is.
std::string lower_case_text(std::string_view text);

}  // namespace kest
