// The Windows window shell: one Win32 window, per-monitor DPI aware, and a frame loop
// shared by the OpenGL 3 (WGL) and the Direct3D 11 renderer. Each renderer adds only
// its device, swapchain, textures and present.
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <imgui.h>

#include "window/window_frame.h"
#include "window/window_shell.h"

namespace kest::window::win32 {

// The steps common to both shells have the same names as in glfw::Renderer; the two
// OpenGL renderers take theirs from gl::Steps (window/opengl.h).
class Renderer {
 public:
  // Releases whatever init() created, in any state of it. The shell destroys the
  // renderer while the ImGui context and the window still exist.
  virtual ~Renderer() = default;

  // Device or context for the window (client area `width` × `height` pixels) and the
  // ImGui renderer backend.
  virtual std::optional<std::string> init(HWND hwnd, int width, int height) = 0;
  // Called once the application has installed its fonts, before the first frame.
  virtual std::optional<std::string> upload_fonts() = 0;
  // The fonts were baked again (another display scale): the old texture goes.
  virtual std::optional<std::string> reupload_fonts() = 0;
  virtual void new_frame() = 0;
  // The client area has a new size in pixels (not called for a minimised window).
  virtual void resize(int width, int height) = 0;
  // Clears, draws and presents. An error text when the device is lost.
  virtual std::optional<std::string> render(ImDrawData* data, const std::array<float, 4>& clear) = 0;
  virtual ImTextureID create_texture(const Image& image) = 0;
  virtual void destroy_texture(ImTextureID texture) = 0;
};

// Opens the window for `renderer`, runs the application until the window closes and
// tears everything down (window class included), so the next renderer starts clean.
std::optional<std::string> run_window(const char* name, std::unique_ptr<Renderer> renderer,
                                      const WindowParams& params, const AppFactory& factory);

// The outer size of the borderless window for an inner size in logical points at a
// scale (pixels per point): 1020 x 580 points at 150 % are 1530 x 870 pixels.
SIZE outer_window_size(int width_points, int height_points, float scale);

// Keyboard messages (WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP, WM_CHAR)
// into the frame loop's input queue; false for any other message. Control, Alt and
// Shift are queued as their left or right key.
bool queue_keyboard_message(InputQueue& input, UINT msg, WPARAM wparam, LPARAM lparam);
// Left and right Control, Shift, Alt and the Windows keys.
InputQueue::Modifiers modifier_keys();

// "0x887A0004: <system text>" for an HRESULT or a GetLastError code.
std::string error_code_text(unsigned long code);

}  // namespace kest::window::win32
