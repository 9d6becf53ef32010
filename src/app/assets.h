// Files embedded into the executable at build time: the pictures of assets/ and the
// two font files, each under its file name ("logo.png", "OpenSans-Bold.ttf").
#pragma once

#include <span>
#include <string_view>

namespace kest {

// The file's bytes; empty when no file of that name was embedded.
std::span<const unsigned char> embedded_asset(std::string_view file_name);

}  // namespace kest
