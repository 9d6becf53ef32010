#include "window/posix/window_glfw.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <chrono>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>

#include "platform/instance_lock.h"
#include "window/window_frame.h"

namespace kest::window {

std::optional<std::string> run_opengl_window(const WindowParams& params, const AppFactory& factory);
std::optional<std::string> run_vulkan_window(const WindowParams& params, const AppFactory& factory);

std::span<const RendererEntry> renderer_table() {
  static constexpr RendererEntry kTable[] = {
      {"opengl", &run_opengl_window},
      {"vulkan", &run_vulkan_window},
  };
  return kTable;
}

void apply_window_style(const std::string&) {
  // Rounded corners and border colour are a request to the Windows desktop compositor;
  // X11 and Wayland have no such request, so there is nothing to do here.
}

namespace glfw {

namespace {

using Clock = FramePacer::Clock;
using std::chrono::milliseconds;

std::string g_last_error;

void on_glfw_error(int, const char* description) { g_last_error = description ? description : "unknown error"; }

// While the window follows the pointer the loop does not sleep longer than this.
constexpr milliseconds kDragPollInterval{16};

struct Point {
  double x = 0;
  double y = 0;
};

class GlfwShell final : public Shell {
 public:
  GlfwShell(const char* name, GLFWwindow* window, Renderer& renderer, const WindowParams& params)
      : name_(name), window_(window), renderer_(renderer), params_(params) {}

  FramePacer pacer{Clock::now()};

  std::string_view renderer_name() const override { return name_; }

  ImTextureID create_texture(const Image& image) override {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
      return nullptr;
    return renderer_.create_texture(image);
  }
  void destroy_texture(ImTextureID texture) override {
    if (texture != nullptr) renderer_.destroy_texture(texture);
  }

  void request_repaint_after(milliseconds delay) override { pacer.request(Clock::now(), delay); }

  // GLFW cannot ask the window manager to move an undecorated window with the pointer,
  // so the shell follows the pointer itself while the left button stays down.
  // The drag is anchored where the button went down (ImGui only reports a drag once the
  // pointer has moved a few points), so the window keeps the grabbed spot under it.
  void begin_window_drag() override {
    if (drag_ || glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
    int wx = 0, wy = 0;
    glfwGetWindowPos(window_, &wx, &wy);
    const ImVec2 pressed = ImGui::GetIO().MouseClickedPos[0];
    const float scale = window_units_per_point();
    drag_ = Drag{Point{wx + pressed.x * scale, wy + pressed.y * scale}, wx, wy};
  }

  void minimize() override { glfwIconifyWindow(window_); }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

  float content_scale() const override {
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window_, &fb_w, &fb_h);
    if (fb_w > 0 && params_.width > 0) return static_cast<float>(fb_w) / static_cast<float>(params_.width);
    float sx = 1.0f, sy = 1.0f;
    glfwGetWindowContentScale(window_, &sx, &sy);
    return sx > 0.0f ? sx : 1.0f;
  }

  // 1 unless GLFW scaled the window to a high-DPI monitor.
  float window_units_per_point() const {
    int w = 0, h = 0;
    glfwGetWindowSize(window_, &w, &h);
    return w > 0 && params_.width > 0 ? static_cast<float>(w) / static_cast<float>(params_.width) : 1.0f;
  }

  // When the next frame is due if no event comes first.
  Clock::time_point next_frame_at() const {
    Clock::time_point at = pacer.next_frame_at();
    if (drag_) at = std::min(at, Clock::now() + kDragPollInterval);
    return at;
  }

  void follow_drag() {
    if (!drag_) return;
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      drag_.reset();
      return;
    }
    const Point now = pointer_on_screen();
    glfwSetWindowPos(window_, drag_->window_x + static_cast<int>(now.x - drag_->pointer.x),
                     drag_->window_y + static_cast<int>(now.y - drag_->pointer.y));
  }

 private:
  struct Drag {
    Point pointer;
    int window_x;
    int window_y;
  };

  // Both queries ask the server for the current state, so their sum is the pointer in
  // screen coordinates even while a window manager is still catching up with a move.
  Point pointer_on_screen() const {
    int wx = 0, wy = 0;
    double cx = 0, cy = 0;
    glfwGetWindowPos(window_, &wx, &wy);
    glfwGetCursorPos(window_, &cx, &cy);
    return {wx + cx, wy + cy};
  }

  const char* name_;
  GLFWwindow* window_;
  Renderer& renderer_;
  const WindowParams& params_;
  std::optional<Drag> drag_;
};

// Everything a run creates, torn down in reverse order whatever step failed.
struct Session {
  bool glfw_ready = false;
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  bool platform_backend = false;
  std::unique_ptr<Renderer> renderer;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<App> app;

  ~Session() {
    platform::set_bring_forward_waker(nullptr);
    app.reset();
    shell.reset();
    renderer.reset();
    if (platform_backend) ImGui_ImplGlfw_Shutdown();
    if (imgui) ImGui::DestroyContext(imgui);
    if (window) glfwDestroyWindow(window);
    if (glfw_ready) glfwTerminate();
  }
};

void set_icon(GLFWwindow* window, const Image* icon) {
  if (icon == nullptr || icon->width <= 0 || icon->height <= 0 ||
      icon->rgba.size() != static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4)
    return;
  GLFWimage image;
  image.width = icon->width;
  image.height = icon->height;
  image.pixels = const_cast<unsigned char*>(icon->rgba.data());  // GLFW copies the pixels
  glfwSetWindowIcon(window, 1, &image);
}

// What the window's callbacks hand the frame loop (the window's user pointer).
struct WindowEvents {
  InputQueue input{modifier_keys()};
  std::optional<float> new_scale;  // the content scale changed
};

WindowEvents* events_of(GLFWwindow* window) { return static_cast<WindowEvents*>(glfwGetWindowUserPointer(window)); }

// Keyboard callbacks: the backend's own key and character callbacks are replaced;
// its mouse, scroll and focus callbacks stay.
void on_key(GLFWwindow* window, int key, int, int action, int) {
  if (WindowEvents* e = events_of(window)) queue_key(e->input, key, action);
}

void on_character(GLFWwindow* window, unsigned int code_point) {
  if (WindowEvents* e = events_of(window)) queue_character(e->input, code_point);
}

void on_focus(GLFWwindow* window, int focused) {
  ImGui_ImplGlfw_WindowFocusCallback(window, focused);
  if (WindowEvents* e = events_of(window); e && !focused) e->input.focus_lost();
}

// Moved to a monitor with another scale.
void on_content_scale(GLFWwindow* window, float x_scale, float) {
  if (WindowEvents* e = events_of(window); e && x_scale > 0.0f) e->new_scale = x_scale;
}

// Waits for events until `deadline`; true when something arrived before it.
bool wait_for_events(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (deadline <= now) {
    glfwPollEvents();
    return false;
  }
  glfwWaitEventsTimeout(std::chrono::duration<double>(deadline - now).count());
  return Clock::now() < deadline;
}

}  // namespace

void queue_key(InputQueue& input, int key, int action) {
  if (key == GLFW_KEY_UNKNOWN) return;
  input.key(key, action != GLFW_RELEASE);
}

void queue_character(InputQueue& input, unsigned int code_point) { input.character(code_point); }

InputQueue::Modifiers modifier_keys() {
  return {{GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL},
          {GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT},
          {GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT},
          {GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER}};
}

std::string last_glfw_error() { return g_last_error.empty() ? "unknown error" : g_last_error; }

std::optional<std::string> run_window(const char* name, std::unique_ptr<Renderer> renderer,
                                      const WindowParams& params, const AppFactory& factory) {
  g_last_error.clear();
  glfwSetErrorCallback(&on_glfw_error);
  Session s;
  auto abandoned = [&] { return params.abandon && params.abandon(); };
  if (!glfwInit()) return "window system: " + last_glfw_error();
  s.glfw_ready = true;
  if (abandoned()) return std::nullopt;

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, params.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, params.app_name.c_str());
  renderer->set_window_hints();
  s.window = glfwCreateWindow(params.width, params.height, params.title.c_str(), nullptr, nullptr);
  if (s.window == nullptr) return std::string(renderer->window_failure_label()) + ": " + last_glfw_error();
  if (abandoned()) return std::nullopt;
  int w = 0, h = 0;
  glfwGetWindowSize(s.window, &w, &h);
  glfwSetWindowSizeLimits(s.window, w, h, w, h);
  set_icon(s.window, params.icon);

  s.imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;

  const bool opengl = renderer->client_api_is_opengl();
  s.platform_backend = opengl ? ImGui_ImplGlfw_InitForOpenGL(s.window, true) : ImGui_ImplGlfw_InitForVulkan(s.window, true);
  if (!s.platform_backend) return std::string("ImGui GLFW backend could not start");
  WindowEvents events;
  InputQueue& input = events.input;
  glfwSetWindowUserPointer(s.window, &events);
  glfwSetKeyCallback(s.window, &on_key);
  glfwSetCharCallback(s.window, &on_character);
  glfwSetWindowFocusCallback(s.window, &on_focus);
  glfwSetWindowContentScaleCallback(s.window, &on_content_scale);
  s.renderer = std::move(renderer);
  if (auto error = s.renderer->init(s.window)) return error;
  if (abandoned()) return std::nullopt;

  auto owned_shell = std::make_unique<GlfwShell>(name, s.window, *s.renderer, params);
  GlfwShell& shell = *owned_shell;
  s.shell = std::move(owned_shell);
  s.app = factory(shell);
  if (!s.app) return std::string("the application could not be created");
  if (auto error = s.renderer->upload_fonts()) return error;
  release_font_sources();
  if (params.centred) {
    int mx = 0, my = 0, mw = 0, mh = 0;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorWorkarea(monitor, &mx, &my, &mw, &mh);
    if (mw > 0 && mh > 0) glfwSetWindowPos(s.window, mx + (mw - w) / 2, my + (mh - h) / 2);
  }
  bool shown = false;
  auto show_when_due = [&] {
    if (shown || (params.show_when && !params.show_when())) return;
    glfwShowWindow(s.window);
    shown = true;
  };
  show_when_due();
  // A second start asks for the window: the listener wakes the loop.
  platform::set_bring_forward_waker(&glfwPostEmptyEvent);

  const ImVec2 points(static_cast<float>(params.width), static_cast<float>(params.height));
  while (!glfwWindowShouldClose(s.window)) {
    if (shell.pacer.take_immediate_frame()) {
      glfwPollEvents();
    } else if (wait_for_events(shell.next_frame_at())) {
      shell.pacer.event_arrived();
    }
    if (glfwWindowShouldClose(s.window)) break;
    show_when_due();
    if (shown && platform::take_bring_forward_request()) {
      if (glfwGetWindowAttrib(s.window, GLFW_ICONIFIED)) glfwRestoreWindow(s.window);
      glfwShowWindow(s.window);
      glfwFocusWindow(s.window);
      shell.pacer.event_arrived();
    }
    shell.follow_drag();
    if (events.new_scale) {
      // The same logical size at the new scale, and fonts baked for it.
      const float scale = *events.new_scale;
      events.new_scale.reset();
      const int sw = static_cast<int>(std::lround(params.width * scale));
      const int sh = static_cast<int>(std::lround(params.height * scale));
      glfwSetWindowSizeLimits(s.window, sw, sh, sw, sh);
      glfwSetWindowSize(s.window, sw, sh);
      s.app->rescale(scale);
      if (auto error = s.renderer->reupload_fonts()) return error;
      release_font_sources();
      shell.pacer.event_arrived();
    }

    const float scale = shell.window_units_per_point();
    s.renderer->new_frame();
    ImGui_ImplGlfw_NewFrame();
    input_to_points(io, points, scale);
    input.apply(io);
    if (!input.empty()) shell.pacer.event_arrived();  // the rest follows on the next frames
    ImGui::NewFrame();
    shell.pacer.begin_frame();
    s.app->update(shell);
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    draw_data_to_window_units(*data, scale);
    // An iconified or hidden window is not drawn; the application still gets its frames.
    if (shown && !glfwGetWindowAttrib(s.window, GLFW_ICONIFIED)) {
      if (auto error = s.renderer->render(data, s.app->clear_color())) return error;
    }
    shell.pacer.end_frame(Clock::now());
  }
  // Gone from the screen at once; the application may still wait for its workers.
  glfwHideWindow(s.window);
  glfwPollEvents();
  return std::nullopt;
}

}  // namespace glfw
}  // namespace kest::window
