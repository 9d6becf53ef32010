// Draws the launcher's pictures: the logo (500 x 500 PNG), the four sidebar icons
// (48, 50, 64 and 50 px PNG, white glyphs on transparent) and the four background
// slides (1024 x 578/576/577/578 JPEG, layered mountain landscapes).
//
// Usage: make-assets <output folder>
//
// The output is byte-for-byte the same on every run: the only randomness is a
// fixed-seed hash, and the arithmetic sticks to +, -, *, /, sqrt and floor (all
// exactly rounded), so no libm difference can change a pixel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// ---- small maths --------------------------------------------------------------

struct Vec {
  // Used both for pixel positions, with y growing downwards, and for the sun's place as fractions
  // of the picture size.
  double x, y;
};

// Channels are linear factors where 1 is full intensity. They may rise above 1 while light is
// being added and are clamped when they become bytes.
struct Rgb {
  double r, g, b;
};

// t = 0 gives a and t = 1 gives b. t is not clamped here, so callers must keep it in 0..1 or the
// colour overshoots.
Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb add(Rgb a, Rgb b, double k) { return {a.r + b.r * k, a.g + b.g * k, a.b + b.b * k}; }
Rgb rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
// The slope is zero at t = 0 and t = 1, which lets neighbouring noise cells meet without a visible
// crease. Expects t in 0..1.
double smooth(double t) { return t * t * (3 - 2 * t); }

// Unsigned arithmetic wraps modulo 2^32 by definition, so the result is the same on every
// platform. Changing a constant or a shift changes every landscape.
std::uint32_t hash(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Uniform in [0, 1).
double unit(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) {
  // Keeps the upper 24 bits and divides by 2^24. The largest result is 16777215 / 16777216, so 1
  // is never reached, and the division is exact in a double.
  return (hash(a, b, c) >> 8) / 16777216.0;
}

// Value noise in one and two dimensions, [0, 1).
double noise1(double x, std::uint32_t seed) {
  // floor, not truncation, keeps the offset within the cell in 0..1 for negative x too: -0.25
  // gives cell -1 and offset 0.75.
  const double fl = std::floor(x);
  const auto i = static_cast<std::int32_t>(fl);
  const double t = smooth(x - fl);
  // The value at each whole number depends on that number and the seed alone, so two adjacent
  // cells agree on their shared end and the curve is continuous.
  const double a = unit(static_cast<std::uint32_t>(i), seed);
  const double b = unit(static_cast<std::uint32_t>(i + 1), seed);
  return a + (b - a) * t;
}

double noise2(double x, double y, std::uint32_t seed) {
  const double fx = std::floor(x), fy = std::floor(y);
  // Goes through a signed integer because converting a negative double straight to unsigned is
  // undefined. Cell -1 becomes 0xFFFFFFFF, and ix + 1 then wraps to 0, the correct right-hand
  // neighbour.
  const auto ix = static_cast<std::uint32_t>(static_cast<std::int32_t>(fx));
  const auto iy = static_cast<std::uint32_t>(static_cast<std::int32_t>(fy));
  const double tx = smooth(x - fx), ty = smooth(y - fy);
  const double a = unit(ix, iy, seed), b = unit(ix + 1, iy, seed);
  const double c = unit(ix, iy + 1, seed), d = unit(ix + 1, iy + 1, seed);
  const double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

// Sums octaves of noise, each about twice as fine and half as strong as the one before. Dividing
// by the summed weights brings the result back to the range of a single octave. Needs at least one
// octave, otherwise it divides zero by zero.
double fbm1(double x, std::uint32_t seed, int octaves) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    // A separate seed per octave keeps the fine detail from being a shrunken copy of the coarse
    // shape.
    sum += amp * noise1(x, seed + static_cast<std::uint32_t>(o) * 101u);
    norm += amp;
    // Slightly off 2, so the lattice points of successive octaves do not keep coinciding.
    x *= 2.03;
    amp *= 0.5;
  }
  return sum / norm;
}

double fbm2(double x, double y, std::uint32_t seed, int octaves) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * noise2(x, y, seed + static_cast<std::uint32_t>(o) * 131u);
    norm += amp;
    x *= 2.01;
    y *= 2.01;
    amp *= 0.5;
  }
  return sum / norm;
}

// ---- shapes for the logo and the icons -------------------------------------------

using Shape = std::function<bool(double, double)>;

// Comparing squared distances avoids a square root for each sample. The edge itself counts as
// inside.
Shape circle(double cx, double cy, double r) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

Shape ring(double cx, double cy, double r0, double r1) {
  return [=](double x, double y) {
    const double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    return d >= r0 * r0 && d <= r1 * r1;
  };
}

Shape rounded_rect(double x0, double y0, double x1, double y1, double r) {
  return [=](double x, double y) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    // Finds the nearest point of the rectangle shrunk by r; the sample is inside if that point is
    // within r. For the bag body (9, 17, 39, 42, radius 4), the sample (9.5, 17.5) clamps to (13,
    // 21), squared distance 24.5 > 16, so the corner is cut. Both sides must be at least 2r long,
    // because std::clamp needs its low bound not above its high one.
    const double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
}

// Any simple polygon, by the even-odd crossing rule.
Shape polygon(std::vector<Vec> pts) {
  return [pts = std::move(pts)](double x, double y) {
    bool inside = false;
    // j trails i by one and starts at the last point, so the closing edge is tested without
    // repeating the first point in the list.
    for (std::size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
      const Vec a = pts[i], b = pts[j];
      // An edge counts when its ends lie on different sides of the sample's row. This also skips
      // horizontal edges, so b.y - a.y is never zero in the division.
      if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
  };
}

// A line segment with round ends.
Shape capsule(Vec a, Vec b, double r) {
  return [=](double x, double y) {
    const double vx = b.x - a.x, vy = b.y - a.y;
    // Projects the sample onto the line and clamps to the segment; the clamped ends are what make
    // the caps round. a and b must differ, or this divides by zero.
    const double t = clamp01(((x - a.x) * vx + (y - a.y) * vy) / (vx * vx + vy * vy));
    const double dx = x - (a.x + vx * t), dy = y - (a.y + vy * t);
    return dx * dx + dy * dy <= r * r;
  };
}

// An empty list gives a shape that contains nothing. Parts that overlap are painted once, which
// matters for anti-aliased edges and for alpha below 1.
Shape unite(std::vector<Shape> parts) {
  return [parts = std::move(parts)](double x, double y) {
    for (const Shape& s : parts)
      if (s(x, y)) return true;
    return false;
  };
}

// Captures copies of both shapes, so the result can outlive its arguments.
Shape minus(Shape a, Shape b) {
  return [=](double x, double y) { return a(x, y) && !b(x, y); };
}

Shape where(Shape a, std::function<bool(double, double)> keep) {
  return [=](double x, double y) { return a(x, y) && keep(x, y); };
}

// Premultiplied RGBA, 0..1.
struct Canvas {
  int w, h;
  // Four doubles per pixel, row by row from the top. All zero at the start, which is fully
  // transparent.
  std::vector<double> px;
  Canvas(int width, int height) : w(width), h(height), px(static_cast<std::size_t>(width) * height * 4, 0.0) {}

  // Paints `shape` with a colour per pixel centre, anti-aliased by 4 x 4 samples.
  void fill(const Shape& shape, const std::function<Rgb(double, double)>& colour, double alpha = 1.0) {
    constexpr int kSub = 4;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel in each direction.
        int hits = 0;
        for (int j = 0; j < kSub; ++j)
          for (int i = 0; i < kSub; ++i)
            if (shape(x + (i + 0.5) / kSub, y + (j + 0.5) / kSub)) ++hits;
        if (hits == 0) continue;
        // Coverage scales the opacity: 8 of 16 hits at alpha 0.55 give 0.275. alpha comes first,
        // so the division is done in floating point.
        const double a = alpha * hits / (kSub * kSub);
        // The colour is asked for once, at the pixel centre, even when the centre lies outside the
        // shape. Colour functions must therefore cope with points just past the edge.
        const Rgb c = colour(x + 0.5, y + 0.5);
        double* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
        // Source-over blending on premultiplied values: later fills cover earlier ones, so the
        // order of fill calls is the stacking order.
        p[0] = c.r * a + p[0] * (1 - a);
        p[1] = c.g * a + p[1] * (1 - a);
        p[2] = c.b * a + p[2] * (1 - a);
        p[3] = a + p[3] * (1 - a);
      }
  }

  // Unmultiplied 8-bit RGBA.
  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> out(px.size());
    for (std::size_t i = 0; i < px.size(); i += 4) {
      const double a = px[i + 3];
      for (int c = 0; c < 3; ++c) {
        // Dividing by alpha undoes the premultiplication, because PNG stores straight colour.
        // Untouched pixels have alpha 0 and become black instead of dividing by zero.
        const double v = a > 0 ? px[i + c] / a : 0.0;
        // The cast truncates, so adding 0.5 rounds to nearest: 0.5 becomes 127.5 + 0.5 = 128.
        out[i + c] = static_cast<unsigned char>(clamp01(v) * 255.0 + 0.5);
      }
      out[i + 3] = static_cast<unsigned char>(clamp01(a) * 255.0 + 0.5);
    }
    return out;
  }
};

Rgb solid(Rgb c, double, double) { return c; }
std::function<Rgb(double, double)> solid(Rgb c) {
  return [c](double x, double y) { return solid(c, x, y); };
}
const Rgb kWhite{1, 1, 1};

// ---- the pictures -------------------------------------------------------------------

// A round badge: rust-coloured rim, dark face, a bold angular "K".
Canvas make_logo() {
  Canvas c(500, 500);
  const Rgb rim_in = rgb(222, 104, 48), rim_out = rgb(140, 48, 26);
  // Fills the whole disc, but the face drawn next covers everything within radius 200, leaving a
  // 40 px rim. The gradient reaches its outer colour at 196 + 44 = 240, the edge.
  c.fill(circle(250, 250, 240), [&](double x, double y) {
    const double d = std::sqrt((x - 250) * (x - 250) + (y - 250) * (y - 250));
    return mix(rim_in, rim_out, clamp01((d - 196) / 44));
  });
  const Rgb face_top = rgb(40, 40, 46), face_bottom = rgb(16, 16, 19);
  // The gradient runs from y = 50 to y = 450, the top and bottom of the face.
  c.fill(circle(250, 250, 200), [&](double, double y) { return mix(face_top, face_bottom, clamp01((y - 50) / 400)); });
  c.fill(ring(250, 250, 182, 188), solid(rgb(222, 104, 48)), 0.55);
  const Shape k = unite({
      rounded_rect(158, 128, 212, 372, 6),
      polygon({{205, 246}, {298, 128}, {366, 128}, {246, 290}}),
      polygon({{212, 232}, {370, 372}, {300, 372}, {212, 302}}),
  });
  const Rgb k_top = rgb(250, 246, 240), k_bottom = rgb(226, 218, 206);
  c.fill(k, [&](double, double y) { return mix(k_top, k_bottom, clamp01((y - 128) / 244)); });
  // A small ember dot beside the letter.
  c.fill(circle(366, 170, 16), solid(rgb(236, 118, 56)));
  return c;
}

// Shopping bag with a handle.
Canvas make_shop_icon() {
  Canvas c(48, 48);
  const Shape body = rounded_rect(9, 17, 39, 42, 4);
  // Keeps the upper part of the ring. It ends at y = 18, one pixel below the bag's top edge at 17,
  // so handle and body join without a gap.
  const Shape handle = where(ring(24, 17.5, 6, 9.5), [](double, double y) { return y <= 18; });
  const Shape slot = rounded_rect(13, 22, 35, 24.5, 1.2);
  c.fill(unite({minus(body, slot), handle}), solid(kWhite));
  return c;
}

// Speech bubble with three dots.
Canvas make_chat_icon() {
  Canvas c(50, 50);
  // The tail's upper points lie above the bubble's bottom edge at y = 35, so the two parts overlap
  // and leave no seam.
  const Shape bubble = unite({rounded_rect(7, 9, 43, 35, 9), polygon({{13, 31}, {25, 33}, {10, 43}})});
  const Shape dots = unite({circle(16, 22, 3), circle(25, 22, 3), circle(34, 22, 3)});
  // The dots are cut out rather than painted, so the background shows through them.
  c.fill(minus(bubble, dots), solid(kWhite));
  return c;
}

// Two people, the front one overlapping the one behind.
Canvas make_community_icon() {
  Canvas c(64, 64);
  // A circle cut flat at the bottom makes the shoulders: with centre y 57, radius 19 and cut 52,
  // it spans y = 38 to 52.
  auto dome = [](double cx, double cy, double r, double cut) {
    return where(circle(cx, cy, r), [cut](double, double y) { return y <= cut; });
  };
  const Shape front = unite({circle(38, 24, 9), dome(38, 57, 19, 52)});
  // The front figure grown by 3 px: radii 9 to 12 and 19 to 22, cut 52 to 55. Subtracting it from
  // the back figure leaves a transparent outline between the two.
  const Shape front_gap = unite({circle(38, 24, 12), dome(38, 57, 22, 55)});
  const Shape back = unite({circle(21, 20, 7.5), dome(21, 47, 15, 44)});
  c.fill(unite({front, minus(back, front_gap)}), solid(kWhite));
  return c;
}

// A headset: band, two ear cups and a microphone arm.
Canvas make_voice_icon() {
  Canvas c(50, 50);
  const Shape band = where(ring(25, 27, 15, 19), [](double, double y) { return y <= 28; });
  const Shape cups = unite({rounded_rect(5, 24, 15, 38, 3.5), rounded_rect(35, 24, 45, 38, 3.5)});
  // The arm starts inside the right ear cup and ends 2 px from the centre of the microphone
  // circle, so the three parts connect.
  const Shape mic = unite({capsule({40, 37}, {31, 43.5}, 1.8), circle(29, 43.5, 3.2)});
  c.fill(unite({band, cups, mic}), solid(kWhite));
  return c;
}

// Filled by position in main, so reordering or inserting fields needs the scene table changed to
// match.
struct Scene {
  std::uint32_t seed;
  int height;
  Rgb sky_top, sky_horizon, glow;
  Vec sun;          // fractions of width and height
  double sun_radius;  // pixels; 0 = glow only
  Rgb sun_colour;
  bool stars;
  Rgb far, near, mist;
  // Strength of the mist on the farthest layer; the nearest layer gets 0.3 of it.
  double mist_amount;
  bool trees;
  double roughness;  // ridge frequency factor
};

// Pines along a ridge: the height that the trees add above the ridge line at x.
double tree_height(double x, std::uint32_t seed, double scale) {
  constexpr double kSpacing = 9.0;
  const auto cell = static_cast<std::int32_t>(std::floor(x / kSpacing));
  double best = 0;
  // Each cell holds at most one tree, which may lean into its neighbours. Four cells each way
  // cover half widths up to 36 px; the tallest tree requested here, 0.075 of 578 px, has a half
  // width of about 10.
  for (std::int32_t k = cell - 4; k <= cell + 4; ++k) {
    const auto uk = static_cast<std::uint32_t>(k);
    // The third hash argument separates the draws for presence, position and height, so they do
    // not follow one another.
    if (unit(uk, seed, 7) < 0.35) continue;  // gaps in the forest
    const double centre = (k + unit(uk, seed, 1)) * kSpacing;
    const double height = scale * (0.45 + 0.55 * unit(uk, seed, 2));
    const double half_width = height * 0.23;
    const double d = x - centre;
    const double ad = d < 0 ? -d : d;
    if (ad >= half_width) continue;
    double v = height * (1 - ad / half_width);
    // Tiers of branches: a small saw tooth on the flanks.
    const double tier = (v / height) * 5;
    // Five teeth from foot to tip, each cutting at most 6% of the height. At half height tier is
    // 2.5, so 3% is taken off; at the tip nothing is.
    v -= (tier - std::floor(tier)) * height * 0.06;
    // Where trees overlap, the tallest outline wins.
    best = std::max(best, v);
  }
  return best;
}

// Computes the ridge lines first, then paints each pixel from back to front: sky, sun, stars,
// mountain layers, haze, vignette. Returns packed RGB rows, three bytes per pixel.
std::vector<unsigned char> make_landscape(const Scene& s) {
  constexpr int kWidth = 1024;
  const int height = s.height;
  const double w = kWidth, h = height;
  const Vec sun{s.sun.x * w, s.sun.y * h};
  constexpr int kLayers = 5;
  std::vector<unsigned char> out(static_cast<std::size_t>(kWidth) * height * 3);

  // Ridge line of every layer for every column.
  std::vector<double> ridge(static_cast<std::size_t>(kLayers) * kWidth);
  std::vector<double> ground(ridge.size());  // the ridge without trees
  for (int i = 0; i < kLayers; ++i) {
    const double depth = static_cast<double>(i) / (kLayers - 1);  // 0 far .. 1 near
    // Noise lifts the ridge by up to amp above base, so the farthest ridge lies between 0.38 and
    // 0.50 of the height and the nearest between 0.56 and 0.80, before trees.
    const double base = h * (0.50 + 0.30 * depth);
    const double amp = h * (0.12 + 0.12 * depth);
    // With the factor 4 below and roughness 1, the farthest ridge spans 6 noise cells across the
    // picture and the nearest 14.8.
    const double freq = (1.5 + 2.2 * depth) * s.roughness / w;
    const std::uint32_t seed = s.seed * 977u + static_cast<std::uint32_t>(i) * 7919u;
    for (int x = 0; x < kWidth; ++x) {
      const double top = base - amp * fbm1((x + 0.5) * freq * 4, seed, 6);
      // Trees stand on the two nearest layers alone. For a height of 578 their scale is about 38
      // and 43 px.
      const double trees = s.trees && i >= kLayers - 2 ? tree_height(x + 0.5, seed, h * (0.035 + 0.04 * depth)) : 0;
      // y grows downwards, so subtracting raises the outline.
      ridge[static_cast<std::size_t>(i) * kWidth + x] = top - trees;
      ground[static_cast<std::size_t>(i) * kWidth + x] = top;
    }
  }

  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Sky: gradient, soft clouds, glow around the sun, stars.
      const double t = clamp01(py / (h * 0.62));
      // Squaring t keeps the top colour longer: halfway down the gradient, only a quarter of the
      // horizon colour is mixed in.
      Rgb c = mix(s.sky_top, s.sky_horizon, t * t);
      // The larger divisor for x stretches the noise sideways into flat cloud bands.
      const double cloud = fbm2(px / 260, py / 46, s.seed + 5, 5);
      c = mix(c, mix(s.sky_horizon, s.glow, 0.5), clamp01((cloud - 0.52) * 1.6) * 0.35 * (1 - t * 0.5));
      const double dx = px - sun.x, dy = (py - sun.y) * 1.35;
      const double d2 = (dx * dx + dy * dy) / (w * w);
      // The glow adds 0.55 at the sun and half of that where d2 = 1/60, about 132 px to the side.
      // The factor 1.35 on dy makes it fall off faster vertically.
      c = add(c, s.glow, 0.55 / (1 + d2 * 60));
      if (s.sun_radius > 0) {
        const double d = std::sqrt((px - sun.x) * (px - sun.x) + (py - sun.y) * (py - sun.y));
        // Gives the disc a one-pixel soft edge: for radius 24 the blend is 1 at distance 23.5, 0.5
        // at 24 and 0 at 24.5.
        c = mix(c, s.sun_colour, clamp01(s.sun_radius + 0.5 - d));
      }
      if (s.stars && py < h * 0.55) {
        // About one pixel in 625 becomes a star. Brightness comes from a separate draw, since r is
        // always tiny here. Stars are added before the mountains so that the layers hide them.
        const double r = unit(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), s.seed + 11);
        if (r < 0.0016) c = add(c, kWhite, 0.25 + 0.6 * unit(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 3));
      }
      // Mountain layers from far to near, each with mist in its valleys.
      for (int i = 0; i < kLayers; ++i) {
        const double depth = static_cast<double>(i) / (kLayers - 1);
        const double top = ridge[static_cast<std::size_t>(i) * kWidth + x];
        // The share of the pixel that lies below the ridge. With top = 100.3, row 100 gets 0.7 and
        // row 99 gets 0, which anti-aliases the outline.
        const double cover = clamp01(py + 0.5 - top);
        if (cover <= 0) continue;
        Rgb layer = mix(s.far, s.near, depth);
        // Measured from the ground line, so it is negative on trees standing above it and the
        // clamp keeps them free of mist. The mist is at full strength a third of the picture
        // height below the ground line.
        const double below_ground = (py - ground[static_cast<std::size_t>(i) * kWidth + x]) / h;
        layer = mix(layer, s.mist, clamp01(below_ground * 3.0) * s.mist_amount * (1 - depth * 0.7));
        // Rim light on the ridge, facing the sun.
        layer = add(layer, s.glow, 0.10 * (1 - depth) * clamp01(1 - (py - top) / h * 40));
        c = mix(c, layer, cover);
      }
      // Ground haze and a faint vignette.
      c = mix(c, s.mist, clamp01((py / h - 0.82) * 2.2) * 0.18);
      // Both run from -1 to 1, so the centre keeps its brightness, the middle of an edge drops to
      // 0.89 and a corner to 0.78.
      const double vx = (px / w - 0.5) * 2, vy = (py / h - 0.5) * 2;
      const double vignette = 1 - 0.22 * clamp01((vx * vx + vy * vy) * 0.5);
      // Noise of up to 0.75 of an 8-bit step either way breaks up banding in the smooth gradients.
      // It is the same for all three channels, so it adds no colour speckle.
      const double dither = (unit(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 99) - 0.5) / 255.0 * 1.5;
      unsigned char* p = &out[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      // The clamp must come before the cast: glow can push a channel above 1 and dither can push
      // it below 0, and converting an out-of-range double is undefined.
      p[0] = static_cast<unsigned char>(clamp01(c.r * vignette + dither) * 255.0 + 0.5);
      p[1] = static_cast<unsigned char>(clamp01(c.g * vignette + dither) * 255.0 + 0.5);
      p[2] = static_cast<unsigned char>(clamp01(c.b * vignette + dither) * 255.0 + 0.5);
    }
  }
  return out;
}

// ---- output -------------------------------------------------------------------------

void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

bool save(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "make-assets: cannot write %s\n", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered data may not reach the disk until then.
  return (std::fclose(f) == 0) && ok;
}

// Encodes into memory first, so a failed encode leaves any existing file at path untouched.
bool save_png(const std::string& path, const Canvas& c) {
  std::vector<unsigned char> file;
  const std::vector<unsigned char> pixels = c.bytes();
  // The last argument is the row stride in bytes, four per pixel with no padding.
  if (stbi_write_png_to_func(append, &file, c.w, c.h, 4, pixels.data(), c.w * 4) == 0) return false;
  return save(path, file);
}

bool save_jpg(const std::string& path, int w, int h, const std::vector<unsigned char>& rgb_pixels) {
  std::vector<unsigned char> file;
  // Expects tightly packed rows of w * 3 bytes; 88 is the JPEG quality out of 100.
  if (stbi_write_jpg_to_func(append, &file, w, h, 3, rgb_pixels.data(), 88) == 0) return false;
  return save(path, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-assets <output folder>\n");
    return 2;
  }
  // The folder must already exist, because fopen creates files but not directories.
  const std::string dir = std::string(argv[1]) + "/";
  bool ok = true;
  // The save call stands left of &&, so every picture is still attempted after a failure, while ok
  // remembers that one occurred.
  ok = save_png(dir + "logo.png", make_logo()) && ok;
  ok = save_png(dir + "shop.png", make_shop_icon()) && ok;
  ok = save_png(dir + "tg.png", make_chat_icon()) && ok;
  ok = save_png(dir + "vk.png", make_community_icon()) && ok;
  ok = save_png(dir + "dc.png", make_voice_icon()) && ok;

  const Scene scenes[4] = {
      // Dusk: violet sky, low orange sun, pine ridges.
      {11, 578, rgb(40, 34, 74), rgb(236, 136, 88), rgb(255, 168, 108), {0.70, 0.52}, 24, rgb(255, 220, 170), false,
       rgb(150, 98, 116), rgb(14, 12, 22), rgb(206, 128, 118), 0.35, true, 1.0},
      // Night: deep blue, moon and stars.
      {23, 576, rgb(6, 10, 30), rgb(44, 74, 124), rgb(130, 160, 214), {0.24, 0.22}, 20, rgb(232, 238, 246), true,
       rgb(56, 74, 110), rgb(6, 8, 16), rgb(78, 98, 140), 0.45, true, 1.0},
      // Misty morning: teal and grey-green with thick valley fog.
      {37, 577, rgb(30, 54, 64), rgb(156, 182, 172), rgb(226, 232, 204), {0.52, 0.38}, 0, rgb(0, 0, 0), false,
       rgb(112, 140, 136), rgb(12, 24, 26), rgb(176, 196, 186), 0.75, true, 1.0},
      // Rust sunset: crimson and amber over rocky peaks.
      {41, 578, rgb(50, 18, 22), rgb(214, 88, 52), rgb(255, 124, 62), {0.38, 0.56}, 32, rgb(255, 196, 128), false,
       rgb(124, 52, 46), rgb(20, 8, 8), rgb(184, 84, 62), 0.30, false, 1.9},
  };
  for (int i = 0; i < 4; ++i) {
    const Scene& s = scenes[i];
    // The width must equal kWidth in make_landscape and the height must be the scene's own, or the
    // encoder would read the buffer with the wrong shape. Table order decides the names, s1.jpg to
    // s4.jpg.
    ok = save_jpg(dir + "s" + std::to_string(i + 1) + ".jpg", 1024, s.height, make_landscape(s)) && ok;
  }
  return ok ? 0 : 1;
}
