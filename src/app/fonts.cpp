#include "app/fonts.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <imgui_internal.h>

#include "app/assets.h"

namespace kest {

namespace {

// Glyph sets. Each bakes only what its texts need, so the atlas stays small:
// Cyrillic only where Russian text is drawn, and every script a folder name may
// hold only where folder paths, the fields and the messages of runs and saving
// (which may name a user's folder) are drawn.
// No U+FFFD: each font's lookup tables span up to its highest character, and
// that one would make them 65 534 entries long (5 MiB over all sizes); the
// toolkit's fallback is then "?".
constexpr ImWchar kPunctuation[] = {0x2013, 0x2014, 0x2018, 0x201E, 0x2022, 0x2022, 0x2026, 0x2026,
                                    0x2039, 0x203A, 0x2116, 0x2116, 0x2264, 0x2264};
constexpr ImWchar kLatin[] = {0x0020, 0x007E, 0x00A0, 0x00FF};
constexpr ImWchar kLatinExtended[] = {0x0100, 0x017F};
constexpr ImWchar kCyrillic[] = {0x0400, 0x045F, 0x0490, 0x0491};
constexpr ImWchar kRussianLetters[] = {0x0401, 0x0401, 0x0410, 0x044F, 0x0451, 0x0451};
// The rest of what a name may hold, baked for names only and without horizontal
// oversampling (half the atlas space; these letters are rare): Latin Extended-B
// (Romanian ș ț; Extended-A with Polish and Turkish ğ ı is baked above), Greek,
// all of Cyrillic with its supplement (Ukrainian ґ є ї, Belarusian ў, Kazakh
// қ ң ү ұ ө һ), and the common signs: punctuation, currencies, letter-like signs
// (℃ № ™ Ω), arrows but U+2192 (drawn below) and a few maths signs (up to ≤, the
// highest character any font bakes: lookup tables span up to it).
constexpr ImWchar kNameLetters[] = {0x0180, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F};
constexpr ImWchar kNameSigns[] = {0x2010, 0x205E, 0x20A0, 0x20BF, 0x2100, 0x2122, 0x2126, 0x2126, 0x2190, 0x2191,
                                  0x2193, 0x2199, 0x2212, 0x2212, 0x221E, 0x221E, 0x2248, 0x2248, 0x2260, 0x2260,
                                  0x2264, 0x2264};

enum class Glyphs : std::uint8_t {
  paths,    // every script of a name (see kNameLetters): status lines, fields, errors
  russian,  // Latin, Cyrillic, punctuation
  latin,    // Latin and punctuation: texts that are the same in both languages
  heading,  // ASCII and the Russian alphabet
  brand,    // the letters of the name only
};

struct Bake {
  Family family;
  float size;
  Glyphs glyphs;
  bool splash = false;  // the splash draws it too
};

// Every family and size the screens draw. The bold face covers the same
// characters as the regular one, so bold needs no regular fallback. Where the
// regular face lacks a character of a name, the fallback face (DejaVu Sans, cut
// down at build time to the characters of names) is merged in; a character that
// neither has shows the toolkit's fallback character ("?" of the face).
constexpr Bake kBakes[] = {
    {Family::segoe, 11, Glyphs::paths},      // stepper, notes, detected folder, RAM hint, section bodies
    {Family::segoe, 12, Glyphs::russian},    // captions, choice and preset buttons, section headers
    {Family::segoe, 13, Glyphs::paths, true},  // buttons, status line, subtitle
    {Family::segoe, 14, Glyphs::paths},      // body text: fields, hover texts, launch errors
    {Family::segoe, 15, Glyphs::latin},      // window buttons
    {Family::segoe, 18, Glyphs::latin},      // percent, fact arrows
    {Family::segoe_bold, 11, Glyphs::russian},  // stage label, fact header
    {Family::segoe_bold, 12, Glyphs::latin},    // ping
    {Family::segoe_bold, 13, Glyphs::latin},    // server cards
    {Family::segoe_bold, 14, Glyphs::russian},  // fact body
    {Family::segoe_bold, 16, Glyphs::russian},  // Play
    {Family::segoe_bold, 28, Glyphs::heading, true},  // settings heading
    {Family::segoe_bold, 72, Glyphs::brand},    // the name
};
constexpr std::size_t kBakeCount = std::size(kBakes);

constexpr ImWchar kRightArrow = 0x2192;  // in the facts; neither face has it, so it is drawn here

struct Installed {
  ImFont* fonts[kBakeCount] = {};
  float scale = 1;
  std::uint64_t misses = 0;
};
Installed g_installed;

// Zero-terminated range lists, built at compile time from the parts above.
template <std::size_t... N>
constexpr auto join_ranges(const ImWchar (&... parts)[N]) {
  std::array<ImWchar, (N + ...) + 1> out{};
  std::size_t at = 0;
  ((std::copy(std::begin(parts), std::end(parts), out.begin() + at), at += N), ...);
  out.back() = 0;
  return out;
}
constexpr ImWchar kAscii[] = {0x0020, 0x007E};
constexpr ImWchar kBrandLetters[] = {' ', ' ', '?', '?', 'E', 'E', 'K', 'K', 'R', 'U'};
constexpr auto kPathsRanges = join_ranges(kLatin, kLatinExtended, kCyrillic, kPunctuation);
constexpr auto kNameRanges = join_ranges(kNameLetters, kNameSigns);
constexpr auto kRussianRanges = join_ranges(kLatin, kCyrillic, kPunctuation);
constexpr auto kLatinRanges = join_ranges(kLatin, kPunctuation);
constexpr auto kHeadingRanges = join_ranges(kAscii, kRussianLetters);
constexpr auto kBrandRanges = join_ranges(kBrandLetters);

// The atlas keeps the pointer: the tables are static.
const ImWchar* ranges_for(Glyphs glyphs) {
  switch (glyphs) {
    case Glyphs::paths: return kPathsRanges.data();
    case Glyphs::russian: return kRussianRanges.data();
    case Glyphs::latin: return kLatinRanges.data();
    case Glyphs::heading: return kHeadingRanges.data();
    case Glyphs::brand: break;
  }
  return kBrandRanges.data();
}

// A right arrow drawn into the atlas: a shaft and a filled head, anti-aliased by
// 4 x 4 samples per pixel.
void draw_arrow(unsigned char* pixels, int stride, const ImFontAtlasCustomRect& r, float thickness) {
  const float w = r.Width, h = r.Height;
  const float mid = h * 0.5f;
  const float head = std::min(w * 0.45f, h * 0.55f);
  auto inside = [&](float x, float y) {
    if (x <= w - head + 0.5f && std::fabs(y - mid) <= thickness * 0.5f && x >= 0.5f) return true;
    if (x >= w - head && x <= w) {
      const float half = (w - x) / head * (h * 0.5f);
      return std::fabs(y - mid) <= half;
    }
    return false;
  };
  for (int y = 0; y < r.Height; ++y)
    for (int x = 0; x < r.Width; ++x) {
      int hits = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          if (inside(x + (i + 0.5f) / 4, y + (j + 0.5f) / 4)) ++hits;
      pixels[(r.Y + y) * stride + r.X + x] = static_cast<unsigned char>(hits * 255 / 16);
    }
}

// The faces' big-endian tables: head.unitsPerEm, hhea.ascender and .descender.
struct FaceMetrics {
  int units_per_em = 0, ascender = 0, descender = 0;
};

std::optional<FaceMetrics> face_metrics(std::span<const unsigned char> ttf) {
  auto u16 = [&](std::size_t at) { return at + 2 <= ttf.size() ? (ttf[at] << 8) | ttf[at + 1] : -1; };
  auto u32 = [&](std::size_t at) -> std::size_t {
    return at + 4 <= ttf.size() ? (std::size_t{ttf[at]} << 24) | (ttf[at + 1] << 16) | (ttf[at + 2] << 8) | ttf[at + 3] : 0;
  };
  const int tables = u16(4);
  std::size_t head = 0, hhea = 0;
  for (int i = 0; i < tables; ++i) {
    const std::size_t record = 12 + static_cast<std::size_t>(i) * 16;
    if (record + 16 > ttf.size()) return std::nullopt;
    const std::string_view tag(reinterpret_cast<const char*>(ttf.data() + record), 4);
    if (tag == "head") head = u32(record + 8);
    if (tag == "hhea") hhea = u32(record + 8);
  }
  if (head == 0 || hhea == 0) return std::nullopt;
  FaceMetrics m{u16(head + 18), static_cast<std::int16_t>(u16(hhea + 4)), static_cast<std::int16_t>(u16(hhea + 6))};
  if (m.units_per_em <= 0 || m.ascender - m.descender <= 0) return std::nullopt;
  return m;
}

// Adds a face that stays in the executable. The toolkit copies a face it does not
// own, once per size (megabytes in all); handed over as owned, it keeps the
// pointer, and the atlas's own record is then marked as not owning it, so that
// clearing the atlas never frees the executable's data.
ImFont* add_face(ImFontAtlas& atlas, std::span<const unsigned char> data, float pixels, ImFontConfig cfg,
                 const ImWchar* ranges) {
  cfg.FontDataOwnedByAtlas = true;
  ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                         pixels, &cfg, ranges);
  if (!atlas.ConfigData.empty() && atlas.ConfigData.back().FontData == data.data())
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  return f;
}

}  // namespace

float em_size_ratio(std::span<const unsigned char> face, std::span<const unsigned char> other) {
  // The toolkit sizes a face by its ascender minus descender; the em is what
  // letters are drawn to.
  const auto a = face_metrics(face), b = face_metrics(other);
  if (!a || !b) return 1.0f;
  const float em_a = static_cast<float>(a->units_per_em) / static_cast<float>(a->ascender - a->descender);
  const float em_b = static_cast<float>(b->units_per_em) / static_cast<float>(b->ascender - b->descender);
  return em_a / em_b;
}

void install_fonts(float scale, FontSet set) {
  if (!(scale >= 0.5f && scale <= 4.0f)) scale = 1.0f;
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  atlas->Clear();
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  g_installed = Installed{};
  g_installed.scale = scale;

  const std::span<const unsigned char> regular = embedded_asset("OpenSans-Regular.ttf");
  const std::span<const unsigned char> bold = embedded_asset("OpenSans-Bold.ttf");
  const std::span<const unsigned char> fallback = embedded_asset(FALLBACK_FACE);
  // The fallback face is drawn at the regular face's em size, so that its letters
  // stand as tall as the regular ones.
  const float fallback_size = em_size_ratio(regular, fallback);
  std::vector<int> arrow_rects;
  std::vector<float> arrow_thickness;
  for (std::size_t i = 0; i < kBakeCount; ++i) {
    const Bake& b = kBakes[i];
    if (set == FontSet::splash && !b.splash) continue;
    const std::span<const unsigned char> data = b.family == Family::segoe_bold ? bold : regular;
    const float pixels = b.size * scale;
    ImFontConfig cfg;
    cfg.OversampleH = pixels <= 24 ? 2 : 1;
    cfg.OversampleV = 1;
    cfg.GlyphOffset = ImVec2(0, 0);
    ImFormatString(cfg.Name, sizeof cfg.Name, "%s %.0f", b.family == Family::segoe_bold ? "segoe_bold" : "segoe",
                   b.size);
    ImFont* f = nullptr;
    if (!data.empty()) {
      f = add_face(*atlas, data, pixels, cfg, ranges_for(b.glyphs));
    } else {
      // Only a broken build lacks the embedded faces; the toolkit's own font keeps
      // the window readable.
      cfg.SizePixels = pixels;
      f = atlas->AddFontDefault(&cfg);
    }
    g_installed.fonts[i] = f;
    if (f != nullptr && !data.empty() && b.glyphs == Glyphs::paths && set == FontSet::window) {
      // The rest of the names' characters: from the regular face where it has
      // them, then from the fallback face (a merged source adds only characters
      // that the font does not have yet).
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.OversampleH = 1;
      merge.OversampleV = 1;
      ImFormatString(merge.Name, sizeof merge.Name, "segoe names %.0f", b.size);
      add_face(*atlas, data, pixels, merge, kNameRanges.data());
      if (!fallback.empty()) {
        ImFormatString(merge.Name, sizeof merge.Name, "fallback %.0f", b.size);
        add_face(*atlas, fallback, pixels * fallback_size, merge, kNameRanges.data());
      }
    }
    if (f != nullptr && !data.empty() && b.glyphs != Glyphs::brand && b.glyphs != Glyphs::heading &&
        b.glyphs != Glyphs::latin) {
      const float em = pixels;
      const int w = std::max(4, static_cast<int>(std::lround(em * 0.62f)));
      const int h = std::max(3, static_cast<int>(std::lround(em * 0.42f)));
      // Centred on the height of a dash, like the face's own maths signs.
      const ImVec2 offset(std::round(em * 0.06f), std::round(em * 0.57f - h * 0.5f));
      arrow_rects.push_back(atlas->AddCustomRectFontGlyph(f, kRightArrow, w, h, em * 0.74f, offset));
      arrow_thickness.push_back(std::max(1.0f, em * (b.family == Family::segoe_bold ? 0.11f : 0.075f)));
    }
  }
  atlas->Build();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
  if (pixels != nullptr)
    for (std::size_t i = 0; i < arrow_rects.size(); ++i)
      if (const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(arrow_rects[i]); r && r->IsPacked())
        draw_arrow(pixels, width, *r, arrow_thickness[i]);

  io.FontDefault = font(Family::segoe, set == FontSet::splash ? 13 : 14);
  io.FontGlobalScale = 1.0f / scale;
  g_installed.misses = 0;
}

ImFont* font(Family family, float size) {
  ImFont* best = nullptr;
  float best_distance = FLT_MAX;
  for (std::size_t i = 0; i < kBakeCount; ++i) {
    if (kBakes[i].family != family || g_installed.fonts[i] == nullptr) continue;
    const float d = std::fabs(kBakes[i].size - size);
    if (d < best_distance) {
      best_distance = d;
      best = g_installed.fonts[i];
    }
  }
  if (best_distance > 0.01f) ++g_installed.misses;
  if (best == nullptr) best = ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
  return best;
}

float style_size(TextStyle style) {
  switch (style) {
    case TextStyle::heading: return 28;
    case TextStyle::small: return 12;
    case TextStyle::monospace: return 13;
    case TextStyle::body:
    case TextStyle::button: break;
  }
  return 14;
}

ImFont* style_font(TextStyle style) {
  // The monospace family starts with the regular face too.
  return font(style == TextStyle::heading ? Family::segoe_bold : Family::segoe, style_size(style));
}

std::uint64_t font_misses() { return g_installed.misses; }

float font_scale() { return g_installed.scale; }

float snap_to_pixel(float v) { return std::round(v * g_installed.scale) / g_installed.scale; }

ImVec2 snap_to_pixel(ImVec2 p) { return ImVec2(snap_to_pixel(p.x), snap_to_pixel(p.y)); }

float whole_pixel_points() {
  for (int g = 1; g <= 8; ++g) {
    const float px = static_cast<float>(g) * g_installed.scale;
    if (std::fabs(px - std::round(px)) < 1e-3f) return static_cast<float>(g);
  }
  return 1.0f;
}

ImVec2 text_size(ImFont* f, float size, std::string_view text, float wrap) {
  if (f == nullptr || text.empty()) return ImVec2(0, text.empty() ? 0 : size);
  return f->CalcTextSizeA(size, FLT_MAX, wrap > 0 ? wrap : 0.0f, text.data(), text.data() + text.size());
}

// Lays glyphs out like the toolkit's own text drawing (same line breaks as its
// size calculation), but from a line start on the pixel grid instead of a whole
// point, which at 150 % would put every other line between two pixels.
void draw_text(ImDrawList* dl, ImFont* f, float size, ImVec2 pos, ImU32 colour, std::string_view text, float wrap) {
  if (f == nullptr || text.empty() || (colour & IM_COL32_A_MASK) == 0) return;
  const float k = size / f->FontSize;
  const ImVec2 origin = snap_to_pixel(pos);
  // Each line starts on the pixel grid too (11-point lines are 16.5 pixels apart
  // at 150 %), keeping the overall height the toolkit measures.
  int line = 0;
  auto next_line = [&] { return snap_to_pixel(pos.y + static_cast<float>(++line) * size); };
  float x = origin.x, y = origin.y;
  const char* s = text.data();
  const char* const end = text.data() + text.size();
  const char* wrap_at = nullptr;
  while (s < end) {
    if (wrap > 0) {
      if (wrap_at == nullptr) {
        wrap_at = f->CalcWordWrapPositionA(k, s, end, wrap - (x - origin.x));
        if (wrap_at == s) ++wrap_at;  // at least one character per line
      }
      if (s >= wrap_at) {
        x = origin.x;
        y = next_line();
        wrap_at = nullptr;
        while (s < end && ImCharIsBlankA(*s)) ++s;  // a wrapped line starts at its word
        if (s < end && *s == '\n') ++s;
        continue;
      }
    }
    unsigned int c = static_cast<unsigned char>(*s);
    if (c < 0x80)
      ++s;
    else
      s += ImTextCharFromUtf8(&c, s, end);
    if (c == 0) break;
    if (c == '\n') {
      x = origin.x;
      y = next_line();
      continue;
    }
    if (c == '\r') continue;
    const ImFontGlyph* g = f->FindGlyph(static_cast<ImWchar>(c));
    if (g == nullptr) continue;
    if (g->Visible) {
      dl->PrimReserve(6, 4);
      dl->PrimRectUV(ImVec2(x + g->X0 * k, y + g->Y0 * k), ImVec2(x + g->X1 * k, y + g->Y1 * k), ImVec2(g->U0, g->V0),
                     ImVec2(g->U1, g->V1), colour);
    }
    x += g->AdvanceX * k;
  }
}

bool elide_to_width(ImFont* f, float size, std::string& text, float width) {
  if (text_size(f, size, text).x <= width) return false;
  const std::string dots = "…";
  while (!text.empty()) {
    std::size_t n = text.size() - 1;  // drop one UTF-8 character from the end
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    if (text_size(f, size, text + dots).x <= width) break;
  }
  text += dots;
  return true;
}

float spaced_text_width(ImFont* f, float size, std::string_view text, float spacing) {
  if (f == nullptr) return 0;
  const float k = size / f->FontSize;
  float x = 0;
  int glyphs = 0;
  for (const char* s = text.data(), *end = text.data() + text.size(); s < end;) {
    unsigned int c = 0;
    s += ImTextCharFromUtf8(&c, s, end);
    if (c == 0) break;
    x += f->GetCharAdvance(static_cast<ImWchar>(c)) * k;
    ++glyphs;
  }
  return glyphs > 0 ? x + spacing * static_cast<float>(glyphs - 1) : 0;
}

void draw_spaced_text(ImDrawList* dl, ImFont* f, float size, ImVec2 pos, ImU32 colour, std::string_view text,
                      float spacing) {
  if (f == nullptr) return;
  const float k = size / f->FontSize;
  const ImVec2 origin = snap_to_pixel(pos);
  float x = origin.x;
  for (const char* s = text.data(), *end = text.data() + text.size(); s < end;) {
    unsigned int c = 0;
    s += ImTextCharFromUtf8(&c, s, end);
    if (c == 0) break;
    const ImFontGlyph* g = f->FindGlyph(static_cast<ImWchar>(c));
    if (g == nullptr) continue;
    if (g->Visible) {
      dl->PrimReserve(6, 4);
      dl->PrimRectUV(ImVec2(x + g->X0 * k, origin.y + g->Y0 * k), ImVec2(x + g->X1 * k, origin.y + g->Y1 * k),
                     ImVec2(g->U0, g->V0), ImVec2(g->U1, g->V1), colour);
    }
    x += g->AdvanceX * k + spacing;
  }
}

}  // namespace kest
