// Unicode white space, as "trimmed" means it for every value the player types or
// a file holds.
#pragma once

#include <string>
#include <string_view>

namespace kest {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode white space from both ends of UTF-8 text. A malformed byte is
// never white space.
std::string trim_white_space(std::string_view text);

}  // namespace kest
