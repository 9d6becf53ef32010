// GLFW + OpenGL 3.0 (GLSL 130).
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "window/opengl.h"
#include "window/posix/window_glfw.h"

namespace kest::window {

namespace {

class OpenGlRenderer final : public glfw::Renderer {
 public:
  // Runs while the window's context is still current; the later call from the destructor of gl_
  // then finds nothing to do.
  ~OpenGlRenderer() override { gl_.shutdown(); }

  // Hints act only on windows created afterwards. Version 3.0 is a minimum: the driver may give a
  // newer context, which the font upload can make use of.
  void set_window_hints() override {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    // The toolkit draws without depth or stencil tests: no such buffers.
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
  }
  bool client_api_is_opengl() const override { return true; }
  const char* window_failure_label() const override { return "OpenGL 3 context"; }

  // The context comes first: both the swap interval and the loading of GL functions act on the
  // current one. Interval 1 makes buffer swaps wait for the display's refresh.
  std::optional<std::string> init(GLFWwindow* window) override {
    window_ = window;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    return gl_.init();
  }

  std::optional<std::string> upload_fonts() override { return gl_.upload_fonts(); }
  std::optional<std::string> reupload_fonts() override { return gl_.reupload_fonts(); }
  void new_frame() override { gl_.new_frame(); }

  // The size is asked for in pixels on each frame, since a change of display scale alters it while
  // the window is open.
  std::optional<std::string> render(ImDrawData* data, const std::array<float, 4>& clear) override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    gl_.draw(w, h, data, clear);
    glfwSwapBuffers(window_);
    return std::nullopt;
  }

  ImTextureID create_texture(const Image& image) override { return gl_.create_texture(image); }
  void destroy_texture(ImTextureID texture) override { gl_.destroy_texture(texture); }

 private:
  // Not owned: run_window's session destroys the window after this renderer.
  GLFWwindow* window_ = nullptr;
  gl::Steps gl_;
};

}  // namespace

std::optional<std::string> run_opengl_window(const WindowParams& params, const AppFactory& factory) {
  return glfw::run_window("opengl", std::make_unique<OpenGlRenderer>(), params, factory);
}

}  // namespace kest::window
