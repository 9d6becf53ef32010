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

namespace platform {
class Shell;
}

// Fonts, text styles, theme and spacing, for pixels-per-point `scale`.
void install_fonts_and_theme(float scale, FontSet set = FontSet::window);

// Decodes the embedded pictures into textures (logo, icons, slides).
void load_textures(AppState& state, platform::Shell& shell);

// Draws the whole window inside the central panel and handles its clicks.
void draw_window(AppState& state, platform::Shell& shell);

// The central panel: one borderless ImGui window over the whole viewport, with
// draw_window inside. The application's frame is this.
void draw_central_panel(AppState& state, platform::Shell& shell);

// The colour the renderer clears to before the panel is drawn.
std::array<float, 4> clear_color();

// What the window asks of the desktop besides the shell. The defaults are the
// platform's link opener and folder picker; tests replace them.
struct WindowHooks {
  std::function<bool(std::string_view)> open_link;
  std::function<std::optional<std::filesystem::path>()> pick_folder;
};
WindowHooks& window_hooks();

}  // namespace kest
