// UTF-8 decoding and encoding, one code point at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest {

// Decodes the code point at s[i] and advances past it. A malformed sequence
// (overlong form, encoded surrogate, beyond U+10FFFF, cut short) gives nullopt and
// advances by one byte.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// Every byte belongs to a well-formed sequence (no overlong forms, no encoded
// surrogates, nothing beyond U+10FFFF, nothing cut short).
bool is_valid_utf8(std::string_view s);

// Appends the code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kest
