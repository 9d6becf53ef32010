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

// The picture made `size` x `size` pixels by averaging the source pixels each one
// covers, weighted by their opacity (so transparent pixels do not darken the
// edges). For window icons: a window system keeps small icons, and a 500 x 500
// one is a megabyte it has to copy. An image that is not square or is empty, or
// a size below 1, gives an empty image.
Image shrink_image(const Image& source, int size);

// The picture made smaller, if need be, so that neither side exceeds `max_side`
// pixels (proportions kept, colours averaged in sRGB with their alpha); the
// picture itself when it already fits.
Image scaled_to_fit(const Image& image, int max_side);

}  // namespace kest::platform
