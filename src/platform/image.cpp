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
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace kest::platform {

std::variant<Image, std::string> decode_image(std::span<const unsigned char> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::string("image too large");
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h,
                                          &channels, 4);
  if (pixels == nullptr) {
    const char* why = stbi_failure_reason();
    return std::string(why != nullptr ? why : "unknown image format");
  }
  Image image;
  image.width = w;
  image.height = h;
  image.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return image;
}

Image shrink_image(const Image& source, int size) {
  Image out;
  const int n = source.width;
  if (size < 1 || n <= 0 || source.height != n ||
      source.rgba.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 4)
    return out;
  out.width = out.height = size;
  out.rgba.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  // Output pixel (x, y) covers source columns [x*n/size, (x+1)*n/size) (in
  // fractions of a pixel) and the same rows; each source pixel counts by the part
  // of it inside, times its alpha.
  const double step = static_cast<double>(n) / size;
  for (int y = 0; y < size; ++y) {
    const double y0 = y * step, y1 = (y + 1) * step;
    for (int x = 0; x < size; ++x) {
      const double x0 = x * step, x1 = (x + 1) * step;
      double sum[4] = {0, 0, 0, 0}, area = 0;
      for (int sy = static_cast<int>(y0); sy < n && sy < y1; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = static_cast<int>(x0); sx < n && sx < x1; ++sx) {
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::uint8_t* p = &source.rgba[(static_cast<std::size_t>(sy) * n + sx) * 4];
          const double a = w * p[3];
          sum[0] += a * p[0];
          sum[1] += a * p[1];
          sum[2] += a * p[2];
          sum[3] += a;
          area += w;
        }
      }
      std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      for (int c = 0; c < 3; ++c)
        q[c] = sum[3] > 0 ? static_cast<std::uint8_t>(std::lround(std::min(255.0, sum[c] / sum[3]))) : 0;
      q[3] = area > 0 ? static_cast<std::uint8_t>(std::lround(std::min(255.0, sum[3] / area))) : 0;
    }
  }
  return out;
}

}  // namespace kest::platform
