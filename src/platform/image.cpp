/*
 * Decodes PNG and JPEG through stb_image and resizes the result through stb_image_resize, both
 * compiled into this translation unit. Each non-empty Image made here pairs a span over RGBA bytes
 * with a shared_ptr that frees them, so the span is valid only while some copy of that storage
 * lives. The decoder's buffer goes back through stb's own free function, while the resizers
 * allocate with new[] and pass the buffer to owned_image.
 */
#include "platform/image.h"

#include <algorithm>
#include <cmath>

#include <climits>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>

namespace kest::platform {

std::variant<Image, std::string> decode_image(std::span<const unsigned char> bytes) {
  // stb takes the length as an int, so a larger size would be cut by the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::string("image too large");
  int w = 0, h = 0, channels = 0;
  // The final 4 makes stb expand every picture to RGBA; `channels` receives the file's own count,
  // which is not needed.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h,
                                          &channels, 4);
  if (pixels == nullptr) {
    const char* why = stbi_failure_reason();
    return std::string(why != nullptr ? why : "unknown image format");
  }
  Image image;
  image.width = w;
  image.height = h;
  // Takes ownership of stb's buffer. The custom deleter is required because the memory must be
  // released by stbi_image_free, not by delete.
  image.storage = std::shared_ptr<const std::uint8_t>(pixels, [](const std::uint8_t* p) {
    stbi_image_free(const_cast<std::uint8_t*>(p));
  });
  // Widened before multiplying, so the product is not computed in int.
  image.rgba = std::span<const std::uint8_t>(pixels, static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  return image;
}

namespace {

// An Image that owns a fresh buffer of `size` bytes.
Image owned_image(int width, int height, std::shared_ptr<std::uint8_t[]> pixels, std::size_t size) {
  Image out;
  out.width = width;
  out.height = height;
  out.rgba = std::span<const std::uint8_t>(pixels.get(), size);
  // The aliasing constructor shares the array's control block, so the last Image copy to go still
  // runs delete[].
  out.storage = std::shared_ptr<const std::uint8_t>(pixels, pixels.get());
  return out;
}

}  // namespace

Image shrink_image(const Image& source, int size) {
  const int n = source.width;
  // The byte count is checked too, since the resizer gets only a pointer and would read past a
  // buffer smaller than the sides claim.
  if (size < 1 || n <= 0 || source.height != n ||
      source.rgba.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 4)
    return {};
  const std::size_t bytes = static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[bytes]);
  // A box filter: each output pixel is the average of the source area it covers,
  // colours weighted by their opacity.
  if (!stbir_resize_uint8_generic(source.rgba.data(), n, n, 0, pixels.get(), size, size, 0, 4, 3, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr))
    return {};
  return owned_image(size, size, std::move(pixels), bytes);
}

Image scaled_to_fit(const Image& image, int max_side) {
  // Returning the image itself copies no pixels, as the copy shares its storage.
  if (max_side <= 0 || (image.width <= max_side && image.height <= max_side) || image.width <= 0 ||
      image.height <= 0)
    return image;
  // The longer side sets the factor: 1000 x 500 with max_side 400 gives 0.4, hence 400 x 200.
  const double f = static_cast<double>(max_side) / std::max(image.width, image.height);
  const int w = std::max(1, static_cast<int>(image.width * f + 0.5));
  // A very thin picture could round to nothing: 2000 x 1 with max_side 100 gives 0.05 + 0.5, cut
  // to 0, and max lifts it to 1.
  const int h = std::max(1, static_cast<int>(image.height * f + 0.5));
  const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[size]);
  // When the resize fails the original comes back, so the result can still exceed max_side.
  if (!stbir_resize_uint8_srgb(image.rgba.data(), image.width, image.height, 0, pixels.get(), w, h, 0, 4, 3, 0))
    return image;
  return owned_image(w, h, std::move(pixels), size);
}

}  // namespace kest::platform
