// The application object the window shell runs: creation and the per-frame update.

#include "app/app_state.h"
#include "app/window.h"
#include "core/data_folder.h"
#include "window/window_shell.h"

namespace kest {

namespace {

// How many updates reapply the window style, counted in AppState::style_frames.
constexpr std::uint8_t kStyleFrames = 12;

class LauncherApp final : public window::App {
 public:
  explicit LauncherApp(std::unique_ptr<AppState> state) : state_(std::move(state)) {}

  // Each frame first asks for the next repaint at the delay frame_tick returns, then tends the
  // slides, and draws last.
  void update(window::Shell& shell) override {
    AppState& s = *state_;
    shell.request_repaint_after(frame_tick(s));
    keep_needed_slides(s, shell);
    if (s.style_frames < kStyleFrames) {
      window::apply_window_style(s.window_title);
      ++s.style_frames;
    }
    draw_central_panel(s, shell);
  }

  std::array<float, 4> clear_color() const override { return kest::clear_color(); }

  // Glyphs are baked for one scale, so a new display scale needs the fonts and theme installed
  // again.
  void rescale(float scale) override { install_fonts_and_theme(scale); }

 private:
  std::unique_ptr<AppState> state_;
};

}  // namespace

// Start-up order matters: the state must exist before textures are loaded into it and the first
// runs are started on it. Ownership then passes to the returned app, so `state` must not be used
// after the last line.
std::unique_ptr<window::App> create_app_state(window::Shell& shell, const std::string& window_title,
                                                const std::string& renderer_name, AppSystem services,
                                                std::optional<std::string> self_update_skipped) {
  append_debug_log("renderer=" + renderer_name);
  install_fonts_and_theme(shell.content_scale());
  window::apply_window_style(window_title);
  std::unique_ptr<AppState> state =
      build_app_state(std::move(services), window_title, std::move(self_update_skipped));
  load_textures(*state, shell);
  start_first_runs(*state);
  return std::make_unique<LauncherApp>(std::move(state));
}

}  // namespace kest
