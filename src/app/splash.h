// The start-up splash: a small borderless window with the logo, the name, one
// status line and an indeterminate bar, shown while the launcher checks for a
// newer build of itself and the check takes longer than a moment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <imgui.h>

#include "app/app_state.h"
#include "core/settings.h"

namespace kest {

namespace window {
class Shell;
class App;
}  // namespace window

// Logical points; fixed like the main window.
inline constexpr int SPLASH_WIDTH = 420;
inline constexpr int SPLASH_HEIGHT = 236;
// The splash's title: the taskbar shows it, and a second start finds the window by it.
inline constexpr const char* SPLASH_TITLE = "KEST RUST";

// The bar's moving band, from `left` over `width`, at `seconds` since the splash
// opened: it enters at the left, leaves at the right, once every 1.6 s.
struct SplashBand {
  float x0 = 0, x1 = 0;  // not clipped to the bar
};
SplashBand splash_band(float left, float width, double seconds);

// Draws the splash over the whole current ImGui window.
void draw_splash(ImTextureID logo, Language language, double seconds);

// The application the shell runs for the splash: its fonts, the logo, and frames
// until `finished` holds; then it closes the window.
std::unique_ptr<window::App> create_splash_app(window::Shell& shell, Language language,
                                                 std::function<bool()> finished,
                                                 std::function<Clock::time_point()> now = [] { return Clock::now(); });

}  // namespace kest
