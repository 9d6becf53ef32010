// Win32 + WGL, OpenGL 3.0 (GLSL 130).
#include "window/win32/window_win32.h"  // <windows.h> before the GL headers

#include <GL/gl.h>
#include <GL/wglext.h>

#include "window/opengl.h"

namespace kest::window {

namespace {

// "4.5 (Compatibility Profile) Mesa 22.3.6", "3.0 ...", "2.1 Mesa ...": the version
// at the start.
bool gl_version_at_least_3(const char* version) {
  if (version == nullptr) return false;
  int major = 0;
  for (; *version >= '0' && *version <= '9'; ++version) major = major * 10 + (*version - '0');
  return major >= 3;
}

class WglRenderer final : public win32::Renderer {
 public:
  ~WglRenderer() override {
    gl_.shutdown();  // while its context is current
    if (context_ != nullptr) {
      wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(context_);
    }
    if (dc_ != nullptr) ReleaseDC(hwnd_, dc_);
  }

  std::optional<std::string> init(HWND hwnd, int width, int height) override {
    hwnd_ = hwnd;
    width_ = width;
    height_ = height;
    dc_ = GetDC(hwnd);
    if (dc_ == nullptr) return "OpenGL device context: " + win32::error_code_text(GetLastError());
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cAlphaBits = 8;
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = ChoosePixelFormat(dc_, &pfd);
    if (format == 0 || !SetPixelFormat(dc_, format, &pfd))
      return "OpenGL pixel format: " + win32::error_code_text(GetLastError());

    // The first context the system gives is of the newest version the driver has
    // (a compatibility profile): when that is 3.0 or newer it serves as it is.
    // Otherwise wglCreateContextAttribsARB, only reachable through a current
    // context, asks for 3.0. Making a context is slow under software rendering,
    // so one is made when one is enough.
    HGLRC bootstrap = wglCreateContext(dc_);
    if (bootstrap == nullptr) return "OpenGL context: " + win32::error_code_text(GetLastError());
    wglMakeCurrent(dc_, bootstrap);
    if (gl_version_at_least_3(reinterpret_cast<const char*>(glGetString(GL_VERSION)))) {
      context_ = bootstrap;
    } else {
      const auto create_context = reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
          reinterpret_cast<void*>(wglGetProcAddress("wglCreateContextAttribsARB")));
      const int attributes[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 0, 0};
      if (create_context != nullptr) context_ = create_context(dc_, nullptr, attributes);
      const DWORD create_error = GetLastError();
      wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(bootstrap);
      if (create_context == nullptr) return std::string("OpenGL 3 context: wglCreateContextAttribsARB is not available");
      if (context_ == nullptr) return "OpenGL 3 context: " + win32::error_code_text(create_error);
    }
    if (!wglMakeCurrent(dc_, context_)) return "OpenGL 3 context: " + win32::error_code_text(GetLastError());
    if (const auto swap_interval = reinterpret_cast<PFNWGLSWAPINTERVALEXTPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("wglSwapIntervalEXT"))))
      swap_interval(1);

    return gl_.init();
  }

  std::optional<std::string> upload_fonts() override { return gl_.upload_fonts(); }
  std::optional<std::string> reupload_fonts() override { return gl_.reupload_fonts(); }
  void new_frame() override { gl_.new_frame(); }

  void resize(int width, int height) override {
    width_ = width;
    height_ = height;
  }

  std::optional<std::string> render(ImDrawData* data, const std::array<float, 4>& clear) override {
    gl_.draw(width_, height_, data, clear);
    SwapBuffers(dc_);
    return std::nullopt;
  }

  ImTextureID create_texture(const Image& image) override { return gl_.create_texture(image); }
  void destroy_texture(ImTextureID texture) override { gl_.destroy_texture(texture); }

 private:
  HWND hwnd_ = nullptr;
  HDC dc_ = nullptr;
  HGLRC context_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  gl::Steps gl_;
};

}  // namespace

std::optional<std::string> run_wgl_window(const WindowParams& params, const AppFactory& factory) {
  return win32::run_window("opengl", std::make_unique<WglRenderer>(), params, factory);
}

}  // namespace kest::window
