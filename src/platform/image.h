// PNG and JPEG decoding to 8-bit RGBA (stb_image).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kest::platform {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, unmultiplied
};

// The decoded picture, or the decoder's error text.
std::variant<Image, std::string> decode_image(std::span<const unsigned char> bytes);

}  // namespace kest::platform
