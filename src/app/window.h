// The window's drawing: fonts and theme, pictures, and the whole window layout.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "app/fonts.h"

namespace kest {

namespace window {
class Shell;
}

// Fonts, text styles, theme and spacing, for pixels-per-point `scale`.
void install_fonts_and_theme(float scale, FontSet set = FontSet::window);

// Decodes the embedded pictures the window shows from its first frame into
// textures: the logo, the icons and the background slide shown first.
void load_textures(AppState& state, window::Shell& shell);

// Keeps as textures exactly the background slides drawn now: the current one,
// and the next one while they cross-fade. A slide is decoded when it is first
// needed and given back to the renderer once it is no longer drawn, so two
// pictures at most take memory. A slide that cannot be decoded is not tried again.
void keep_needed_slides(AppState& state, window::Shell& shell);

// Draws the whole window inside the central panel and handles its clicks.
void draw_window(AppState& state, window::Shell& shell);

// The central panel: one borderless ImGui window over the whole viewport, with
// draw_window inside. The application's frame is this.
void draw_central_panel(AppState& state, window::Shell& shell);

// The colour the renderer clears to before the panel is drawn.
std::array<float, 4> clear_color();

// What the window asks of the desktop besides the shell. The defaults are the
// platform's link opener and folder picker; tests replace them.
struct WindowSystem {
  std::function<bool(std::string_view)> open_link;
  std::function<std::optional<std::filesystem::path>()> pick_folder;
};
WindowSystem& window_system();

}  // namespace kest
