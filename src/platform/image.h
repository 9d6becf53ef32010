// PNG and JPEG decoding to 8-bit RGBA (stb_image).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kest::platform {

struct Image {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, unmultiplied
  // Owns the bytes `rgba` shows: the decoder's own buffer, kept without a copy
  // (a background picture is 2.3 MiB). Copies of the Image share it.
  std::shared_ptr<const std::uint8_t> storage;
};

// The decoded picture, or the decoder's error text.
std::variant<Image, std::string> decode_image(std::span<const unsigned char> bytes);

// The picture made smaller, if need be, so that neither side exceeds `max_side`
// pixels (proportions kept, colours averaged in sRGB with their alpha); the
// picture itself when it already fits.
Image scaled_to_fit(const Image& image, int max_side);

}  // namespace kest::platform
