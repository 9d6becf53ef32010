// The native window shell: one borderless, fixed-size window with an ImGui frame
// loop over one of two GPU renderers. Host: GLFW with OpenGL 3, then Vulkan.
// Windows: Win32 with OpenGL 3 (WGL), then Direct3D 11.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "platform/image.h"

namespace kest::window {

// The window draws the platform's decoded pictures.
using platform::Image;

struct WindowParams {
  std::string app_name;                 // "KEST RUST"
  std::string title;                    // "KEST RUST — Launcher " and the version
  int width = 1020;                     // inner size in logical points; fixed
  int height = 580;
  const Image* icon = nullptr;          // no icon when null
  bool centred = false;                 // centred on the work area; else the system places it
  // When set, the window is made hidden and shown on the first frame for which this
  // holds; frames run (without drawing) until then. Else it shows at once.
  std::function<bool()> show_when;
  // When set and it holds between the steps of making the window, the window is
  // given up: the call returns as if it had closed normally.
  std::function<bool()> abandon;
};

// What the application may ask of the shell while it draws a frame.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::string_view renderer_name() const = 0;
  // A texture from unmultiplied RGBA pixels: linear filtering, clamp to edge, no
  // mipmaps. Returns an empty id when the renderer cannot create it.
  virtual ImTextureID create_texture(const Image& image) = 0;
  // Gives a texture of create_texture back; it is not drawn again. A frame still
  // on its way to the screen keeps what it needs.
  virtual void destroy_texture(ImTextureID texture) = 0;
  // The next frame is drawn after this delay at the latest; input comes earlier.
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // Starts moving the window with the pointer (the pointer button is down).
  virtual void begin_window_drag() = 0;
  virtual void minimize() = 0;
  virtual void close() = 0;
  // Pixels per logical point of the monitor the window is on (1.0 at 100 %).
  virtual float content_scale() const = 0;
};

// The application the shell runs: one call per frame between ImGui::NewFrame and
// ImGui::Render.
class App {
 public:
  virtual ~App() = default;
  virtual void update(Shell& shell) = 0;
  virtual std::array<float, 4> clear_color() const = 0;  // RGBA, 0..1
  // The window moved to a monitor with another scale (pixels per logical point):
  // the fonts are baked again for it, between two frames. The shell then uploads
  // them and sizes the window to the same logical points at the new scale.
  virtual void rescale(float scale) { (void)scale; }
};

using AppFactory = std::function<std::unique_ptr<App>(Shell& shell)>;

struct RendererEntry {
  const char* name;  // "opengl", "vulkan", "d3d11"
  // Opens the window with this renderer and runs frames until the window closes.
  // nullopt: the window ran and closed normally. Otherwise the error text of a
  // window or renderer that could not be created (the call returns at once).
  std::optional<std::string> (*run)(const WindowParams& params, const AppFactory& factory);
};

// The renderers in the order they are tried.
std::span<const RendererEntry> renderer_table();

// Rounded corners and no coloured border from the desktop compositor, for the
// top-level window with exactly this title. Windows only; elsewhere a no-op.
void apply_window_style(const std::string& title);

}  // namespace kest::window
