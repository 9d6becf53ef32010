// The launcher's own window chrome: cross-fading background, title strip with the
// window buttons, and the sidebar with logo, links and the settings gear.
#pragma once

#include "app/app_state.h"
#include "app/widgets.h"

namespace kest {

namespace window {
class Shell;
}

inline constexpr float TITLE_STRIP_HEIGHT = 36;
inline constexpr float SIDEBAR_WIDTH = 72;

// Slide `current` over the panel, darkened, and slide `next` over it while fading.
void draw_background(const AppState& state, Rect panel);
// The background picture drawn first now is there: it is opaque and hides the
// whole panel.
bool background_covers_panel(const AppState& state);

// Drag zone, minimise and close.
void draw_title_strip(window::Shell& shell, Rect panel, Language language);

// Logo, shop, the link capsule and the gear.
void draw_sidebar(AppState& state, Rect panel);

// The gear's outer radius at an angle (radians, y downwards): eight flat-topped
// teeth with sloped flanks between 5.94 and 8.64.
float gear_outer_radius(float angle);

// The gear glyph as a filled ring of 80 segments, two triangles each.
void add_gear(ImDrawList* dl, ImVec2 centre, ImU32 colour);

// Seconds since the window opened, by the state's clock (never negative).
double elapsed_seconds(const AppState& state);

// The link the shop button opens: the setting, or the built-in shop page when empty.
std::string shop_link(const LauncherSettings& settings);

}  // namespace kest
