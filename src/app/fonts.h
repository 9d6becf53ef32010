// The two embedded typefaces, baked once per size the window draws, and the text
// drawing helpers the screens share. Sizes are logical points.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

namespace kest {

enum class Family : std::uint8_t {
  segoe,       // regular: the proportional (and monospace) family
  segoe_bold,  // bold
};

// Text styles: heading 28 bold, body 14, button 14, small 12, monospace 13.
enum class TextStyle : std::uint8_t { heading, body, button, small, monospace };

// The embedded fallback face for characters of names that the regular face lacks.
inline constexpr const char* FALLBACK_FACE = "DejaVuSans-names.ttf";

// How much smaller (below 1) or larger a face must be given to the toolkit so that
// its em matches the em of `face` at the same nominal size. 1 when either cannot
// be read.
float em_size_ratio(std::span<const unsigned char> face, std::span<const unsigned char> other);

// Which fonts a window bakes: all the screens need, or the splash's two.
enum class FontSet : std::uint8_t { window, splash };

// Adds every baked font of the set to the atlas at size x `scale` pixels, builds
// the atlas, makes body text the default font and sets the global font scale to
// 1 / scale. Replaces whatever the atlas held.
void install_fonts(float scale, FontSet set = FontSet::window);

// The font baked for this family and logical size. A size that was not baked is
// served by the nearest baked one of the family and counted (see font_misses).
ImFont* font(Family family, float size);
ImFont* style_font(TextStyle style);
float style_size(TextStyle style);

// How many lookups asked for a size that was not baked since install_fonts.
std::uint64_t font_misses();

// Pixels per logical point the fonts were baked for.
float font_scale();

// The nearest position on the pixel grid, so that glyphs baked at the display
// scale land on whole pixels and stay sharp (at 150 % a point is 1.5 pixels).
float snap_to_pixel(float v);
ImVec2 snap_to_pixel(ImVec2 p);

// The smallest whole number of points that is also a whole number of pixels
// (1 at 100 % and 200 %, 2 at 150 %, 4 at 125 %); texts that the toolkit places
// itself (the text editor) start on multiples of it.
float whole_pixel_points();

// Text measurement and drawing at an explicit logical size. wrap <= 0: one line
// per line feed, no wrapping. Lines start on the pixel grid.
ImVec2 text_size(ImFont* f, float size, std::string_view text, float wrap = 0);
void draw_text(ImDrawList* dl, ImFont* f, float size, ImVec2 pos, ImU32 colour, std::string_view text,
               float wrap = 0);

// Shortens one line to fit the width, ending it in "…"; false when it fitted.
bool elide_to_width(ImFont* f, float size, std::string& text, float width);

// One line drawn glyph by glyph with `spacing` extra points between letters.
float spaced_text_width(ImFont* f, float size, std::string_view text, float spacing);
void draw_spaced_text(ImDrawList* dl, ImFont* f, float size, ImVec2 pos, ImU32 colour, std::string_view text,
                      float spacing);

}  // namespace kest
