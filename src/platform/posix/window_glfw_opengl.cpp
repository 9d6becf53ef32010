// GLFW + OpenGL 3.0 (GLSL 130).
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_impl_opengl3.h>

#include "platform/gl_texture.h"
#include "platform/posix/window_glfw.h"

namespace kest::platform {

namespace {

// Draws the interface with OpenGL 3.0 for the GLFW window loop, which receives it through
// run_opengl_window(). The textures_ list is handed to the gl helpers that create and delete
// textures, so the destructor can delete what is left before the backend shuts down.
class OpenGlRenderer final : public glfw::Renderer {
 public:
  ~OpenGlRenderer() override {
    // Without a successful init() there is no backend to shut down, and the OpenGL functions may
    // not be loaded.
    if (!backend_) return;
    gl::delete_textures(textures_);
    ImGui_ImplOpenGL3_Shutdown();
  }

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

  std::optional<std::string> init(GLFWwindow* window) override {
    window_ = window;
    // The context must be made current first: the swap interval applies to the current context,
    // and the backend loads its functions through it.
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return std::string("OpenGL 3: the OpenGL functions could not be loaded");
    backend_ = true;
    return std::nullopt;
  }

  std::optional<std::string> upload_fonts() override {
    // Built explicitly here so that a failure can be returned as text; new_frame() has no way to
    // report one.
    if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return std::string("OpenGL 3: shaders or font texture could not be created");
    gl::use_single_channel_font_texture(textures_);
    return std::nullopt;
  }

  std::optional<std::string> reupload_fonts() override {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    if (!ImGui_ImplOpenGL3_CreateFontsTexture()) return std::string("OpenGL 3: the font texture could not be created");
    return std::nullopt;
  }

  void new_frame() override { ImGui_ImplOpenGL3_NewFrame(); }

  std::optional<std::string> render(ImDrawData* data, const std::array<float, 4>& clear) override {
    int w = 0, h = 0;
    // The framebuffer size is in pixels and can differ from the window size on scaled displays.
    glfwGetFramebufferSize(window_, &w, &h);
    gl::clear(w, h, clear.data());
    ImGui_ImplOpenGL3_RenderDrawData(data);
    // With a swap interval of 1 the swap can wait for the display's refresh, which paces the
    // frames.
    glfwSwapBuffers(window_);
    return std::nullopt;
  }

  ImTextureID create_texture(const Image& image) override { return gl::create_texture(image, textures_); }
  void destroy_texture(ImTextureID texture) override { gl::delete_texture(texture, textures_); }

 private:
  GLFWwindow* window_ = nullptr;
  bool backend_ = false;
  std::vector<unsigned int> textures_;
};

}  // namespace

std::optional<std::string> run_opengl_window(const WindowParams& params, const AppFactory& factory) {
  return glfw::run_window("opengl", std::make_unique<OpenGlRenderer>(), params, factory);
}

}  // namespace kest::platform
