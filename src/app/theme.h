// The dark theme: palette, widget style and the renderer's clear colour.
// Colours are sRGB and unmultiplied; the renderer blends them premultiplied.
#pragma once

#include <array>

#include <imgui.h>

namespace kest {

// Shared by several screens.
inline constexpr ImU32 FILL_FAINT = IM_COL32(255, 255, 255, 13);  // resting fill of pills, link capsule
inline constexpr ImU32 LINE_SOFT = IM_COL32(255, 255, 255, 26);   // borders, separators, hover fills
inline constexpr ImU32 LINE_PILL = IM_COL32(255, 255, 255, 31);   // text fields, server cards, arrow hover
inline constexpr ImU32 TEXT_DIM = IM_COL32(255, 255, 255, 87);    // notes, headers, future steps, hints
inline constexpr ImU32 TEXT_MUTED = IM_COL32(255, 255, 255, 140); // captions, status, inactive labels
inline constexpr ImU32 CARD_FILL = IM_COL32(12, 12, 14, 214);     // settings card, progress footer

// Each used where its screen says.
inline constexpr ImU32 WHITE = IM_COL32(255, 255, 255, 255);
inline constexpr ImU32 PANEL_FILL = IM_COL32(5, 5, 6, 255);
inline constexpr ImU32 TEXT_COLOUR = IM_COL32(245, 245, 245, 255);
inline constexpr ImU32 TEXT_ON_WHITE = IM_COL32(10, 10, 12, 255);
inline constexpr ImU32 ERROR_COLOUR = IM_COL32(255, 123, 132, 255);
inline constexpr ImU32 GOOD_COLOUR = IM_COL32(124, 255, 178, 255);
inline constexpr ImU32 PING_MEDIUM = IM_COL32(255, 176, 74, 255);
inline constexpr ImU32 PING_HIGH = IM_COL32(255, 107, 107, 255);
inline constexpr ImU32 STATUS_UNKNOWN = IM_COL32(100, 100, 100, 255);
inline constexpr ImU32 CLOSE_HOVER = IM_COL32(196, 43, 53, 255);
inline constexpr ImU32 PROGRESS_FILL = IM_COL32(239, 239, 242, 255);
inline constexpr ImU32 BACKGROUND_TINT = IM_COL32(107, 107, 107, 255);
inline constexpr ImU32 PLAY_DISABLED_FILL = IM_COL32(140, 140, 142, 255);
inline constexpr ImU32 PLAY_DISABLED_TEXT = IM_COL32(58, 58, 60, 255);
inline constexpr ImU32 PLAY_HOVER_FILL = IM_COL32(245, 245, 245, 255);
inline constexpr ImU32 FIELD_FILL = IM_COL32(255, 255, 255, 10);
inline constexpr ImU32 MINIMISE_HOVER = IM_COL32(255, 255, 255, 20);
inline constexpr ImU32 RECOMMENDED_FILL = IM_COL32(255, 255, 255, 22);
inline constexpr ImU32 SELECTED_FILL = IM_COL32(255, 255, 255, 36);
inline constexpr ImU32 SHIMMER_OUTER = IM_COL32(255, 255, 255, 55);
inline constexpr ImU32 SHIMMER_INNER = IM_COL32(255, 255, 255, 110);
inline constexpr ImU32 SIDEBAR_FILL = IM_COL32(0, 0, 0, 97);
inline constexpr ImU32 FACTS_FILL = IM_COL32(0, 0, 0, 140);
inline constexpr ImU32 SERVER_CARD_FILL = IM_COL32(0, 0, 0, 148);

// Dark mode with the launcher's text colour, fills and spacing.
void apply_theme(ImGuiStyle& style);

// rgb(12, 12, 12) at alpha 180, premultiplied, as floats 0..1.
std::array<float, 4> theme_clear_color();

}  // namespace kest
