// The host window shell: one GLFW window and frame loop shared by the OpenGL 3 and
// the Vulkan renderer. Each renderer adds only its device, swapchain, textures and
// present.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <imgui.h>

#include "window/window_frame.h"
#include "window/window_shell.h"

struct GLFWwindow;

namespace kest::window::glfw {

// The steps common to both shells have the same names as in win32::Renderer; the two
// OpenGL renderers take theirs from gl::Steps (window/opengl.h).
class Renderer {
 public:
  // Releases whatever init() created, in any state of it. The shell destroys the
  // renderer while the ImGui context, the window and its GL context still exist.
  virtual ~Renderer() = default;

  // Sets the GLFW window hints of this renderer's client API.
  virtual void set_window_hints() = 0;
  virtual bool client_api_is_opengl() const = 0;
  // What a failed glfwCreateWindow means for this renderer ("OpenGL 3 context", "window").
  virtual const char* window_failure_label() const = 0;
  // Device, context or swapchain for the window and the ImGui renderer backend.
  virtual std::optional<std::string> init(GLFWwindow* window) = 0;
  // Called once the application has installed its fonts, before the first frame.
  virtual std::optional<std::string> upload_fonts() = 0;
  // The fonts were baked again (another display scale): the old texture goes.
  virtual std::optional<std::string> reupload_fonts() = 0;
  virtual void new_frame() = 0;
  // Clears, draws and presents. An error text when the device is lost.
  virtual std::optional<std::string> render(ImDrawData* data, const std::array<float, 4>& clear) = 0;
  virtual ImTextureID create_texture(const Image& image) = 0;
  virtual void destroy_texture(ImTextureID texture) = 0;
};

// Opens the window for `renderer`, runs the application until the window closes and
// tears everything down (GLFW included), so the next renderer starts clean.
std::optional<std::string> run_window(const char* name, std::unique_ptr<Renderer> renderer,
                                      const WindowParams& params, const AppFactory& factory);

// GLFW's keyboard callbacks, turned into the frame loop's input queue: a key code
// and its action (press, repeat, release), and a typed character.
void queue_key(InputQueue& input, int key, int action);
void queue_character(InputQueue& input, unsigned int code_point);
// Left and right Control, Shift, Alt and Super as GLFW numbers them.
InputQueue::Modifiers modifier_keys();

// The description of the last GLFW error, or "unknown error".
std::string last_glfw_error();

}  // namespace kest::window::glfw
