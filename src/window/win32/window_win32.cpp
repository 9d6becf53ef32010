#include "window/win32/window_win32.h"

#include <dwmapi.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <imgui_impl_win32.h>

#include "platform/process.h"
#include "platform/win32/utf.h"
#include "window/window_frame.h"

// Declared by imgui_impl_win32.h only inside "#if 0", so that the header does not need
// <windows.h>.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace kest::window {

std::optional<std::string> run_wgl_window(const WindowParams& params, const AppFactory& factory);
std::optional<std::string> run_d3d11_window(const WindowParams& params, const AppFactory& factory);

std::span<const RendererEntry> renderer_table() {
  static constexpr RendererEntry kTable[] = {
      {"opengl", &run_wgl_window},
      {"d3d11", &run_d3d11_window},
  };
  return kTable;
}

void apply_window_style(const std::string& title) {
  const std::wstring wide = platform::win32::widen(title);
  HWND hwnd = FindWindowW(nullptr, wide.c_str());
  if (hwnd == nullptr) return;
  // DWMWA_WINDOW_CORNER_PREFERENCE := DWMWCP_ROUND, DWMWA_BORDER_COLOR := DWMWA_COLOR_NONE.
  // Systems before Windows 11 refuse both; that is fine.
  const DWORD corner = 2;
  DwmSetWindowAttribute(hwnd, 33, &corner, sizeof corner);
  const DWORD border = 0xFFFFFFFE;
  DwmSetWindowAttribute(hwnd, 34, &border, sizeof border);
}

namespace win32 {

std::string error_code_text(unsigned long code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  std::string text = platform::system_error_text(static_cast<std::uint32_t>(code));
  return text.empty() ? std::string(hex) : std::string(hex) + ": " + text;
}

namespace {

using Clock = FramePacer::Clock;
using std::chrono::milliseconds;

constexpr DWORD kStyle = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU;  // no caption, no frame
constexpr DWORD kExStyle = WS_EX_APPWINDOW;

bool is_mouse_button_message(UINT msg) {
  switch (msg) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDOWN: case WM_XBUTTONUP: case WM_XBUTTONDBLCLK:
      return true;
    default:
      return false;
  }
}

class Win32Shell final : public Shell {
 public:
  Win32Shell(const char* name, const WindowParams& params) : name_(name), params_(params) {}

  FramePacer pacer{Clock::now()};

  std::string_view renderer_name() const override { return name_; }

  ImTextureID create_texture(const Image& image) override {
    if (renderer_ == nullptr || image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
      return nullptr;
    return renderer_->create_texture(image);
  }
  void destroy_texture(ImTextureID texture) override {
    if (renderer_ != nullptr && texture != nullptr) renderer_->destroy_texture(texture);
  }

  void request_repaint_after(milliseconds delay) override { pacer.request(Clock::now(), delay); }

  // The commands run after the frame has been presented: the system's move loop is
  // modal and should not start in the middle of an ImGui frame.
  void begin_window_drag() override { drag_pending_ = true; }
  void minimize() override { minimize_pending_ = true; }
  void close() override { close_requested_ = true; }
  float content_scale() const override { return scale_; }

  void attach(HWND hwnd, float scale) {
    hwnd_ = hwnd;
    scale_ = scale;
  }
  void attach(Renderer* renderer) { renderer_ = renderer; }
  void set_imgui_ready(bool ready) { imgui_ready_ = ready; }

  bool close_requested() const { return close_requested_; }
  // True once after the scale changed.
  bool take_rescale() { return std::exchange(rescale_pending_, false); }
  bool minimized() const { return minimized_; }
  float scale() const { return scale_; }

  // The window's outer size at the current scale.
  SIZE window_size() const { return outer_window_size(params_.width, params_.height, scale_); }

  void run_pending_commands() {
    if (drag_pending_) {
      drag_pending_ = false;
      if (GetKeyState(VK_LBUTTON) < 0) {
        catch_up_with_pointer();
        // The system moves the window until the button is released; its move loop
        // eats that release, so ImGui is told below.
        ReleaseCapture();
        SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      }
      ImGui::GetIO().MouseDown[0] = false;
      pacer.event_arrived();
    }
    if (minimize_pending_) {
      minimize_pending_ = false;
      ShowWindow(hwnd_, SW_MINIMIZE);
    }
  }

  InputQueue input{modifier_keys()};

  bool handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) {
    // Keys and characters go through the input queue, not the backend, so that a
    // press and its release dispatched before one frame both reach it. Key messages
    // go on to the system (Alt+F4); characters end here.
    if (queue_keyboard_message(input, msg, wparam, lparam)) {
      result = 0;
      return msg == WM_CHAR;
    }
    if (msg == WM_KILLFOCUS) input.focus_lost();
    if (imgui_ready_ && ImGui_ImplWin32_WndProcHandler(hwnd, msg, wparam, lparam)) {
      result = 1;
      return true;
    }
    result = 0;
    switch (msg) {
      case WM_SIZE: {
        minimized_ = wparam == SIZE_MINIMIZED;
        const int w = LOWORD(lparam), h = HIWORD(lparam);
        if (!minimized_ && renderer_ != nullptr && w > 0 && h > 0) renderer_->resize(w, h);
        return true;
      }
      case WM_DPICHANGED: {
        // Moved to a monitor of another scale: the same logical size at the new
        // scale, where the system suggests; the fonts are baked again before the
        // next frame.
        const float scale = HIWORD(wparam) / 96.0f;
        if (scale > 0.0f && scale != scale_) {
          scale_ = scale;
          rescale_pending_ = true;
        }
        const RECT* r = reinterpret_cast<const RECT*>(lparam);
        const SIZE size = window_size();
        SetWindowPos(hwnd, nullptr, r->left, r->top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
        pacer.event_arrived();
        return true;
      }
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        const SIZE size = window_size();
        info->ptMinTrackSize = POINT{size.cx, size.cy};
        info->ptMaxTrackSize = POINT{size.cx, size.cy};
        return true;
      }
      case WM_CLOSE:
        close_requested_ = true;
        return true;
      case WM_ERASEBKGND:
        result = 1;
        return true;
      case WM_SYSCOMMAND:
        if ((wparam & 0xFFF0) == SC_KEYMENU) return true;  // no window menu on Alt
        return false;
      default:
        return false;
    }
  }

 private:
  // ImGui reports a drag only once the pointer has moved a few points from where the
  // button went down; the window first moves by that much, so that the system's move
  // loop starts with the grabbed spot under the pointer.
  void catch_up_with_pointer() {
    const ImVec2 pressed = ImGui::GetIO().MouseClickedPos[0];
    POINT anchor{static_cast<LONG>(std::lround(pressed.x * scale_)), static_cast<LONG>(std::lround(pressed.y * scale_))};
    POINT pointer{};
    RECT window{};
    if (!ClientToScreen(hwnd_, &anchor) || !GetCursorPos(&pointer) || !GetWindowRect(hwnd_, &window)) return;
    if (pointer.x == anchor.x && pointer.y == anchor.y) return;
    SetWindowPos(hwnd_, nullptr, window.left + pointer.x - anchor.x, window.top + pointer.y - anchor.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  const char* name_;
  const WindowParams& params_;
  HWND hwnd_ = nullptr;
  Renderer* renderer_ = nullptr;
  float scale_ = 1.0f;
  bool imgui_ready_ = false;
  bool minimized_ = false;
  bool close_requested_ = false;
  bool drag_pending_ = false;
  bool minimize_pending_ = false;
  bool rescale_pending_ = false;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* shell = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  LRESULT result = 0;
  if (shell != nullptr && shell->handle(hwnd, msg, wparam, lparam, result)) return result;
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// An icon from unmultiplied RGBA pixels; nullptr when it cannot be made.
HICON make_icon(const Image& image) {
  if (image.width <= 0 || image.height <= 0) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                   nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4 + 0] = image.rgba[i * 4 + 2];
    out[i * 4 + 1] = image.rgba[i * 4 + 1];
    out[i * 4 + 2] = image.rgba[i * 4 + 0];
    out[i * 4 + 3] = image.rgba[i * 4 + 3];
  }
  // The alpha channel decides; the monochrome mask only has to exist.
  const std::vector<unsigned char> mask_bits(static_cast<std::size_t>((image.width + 15) / 16 * 2) * image.height, 0);
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, mask_bits.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(color);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

// Everything a run creates, torn down in reverse order whatever step failed.
struct Session {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  std::wstring class_name;
  bool class_registered = false;
  std::unique_ptr<Win32Shell> shell;
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  HICON small_icon = nullptr;
  ImGuiContext* imgui = nullptr;
  bool platform_backend = false;
  std::unique_ptr<Renderer> renderer;
  std::unique_ptr<App> app;

  ~Session() {
    app.reset();
    if (shell) shell->attach(static_cast<Renderer*>(nullptr));
    renderer.reset();
    if (shell) shell->set_imgui_ready(false);
    if (platform_backend) ImGui_ImplWin32_Shutdown();
    if (imgui) ImGui::DestroyContext(imgui);
    if (hwnd) DestroyWindow(hwnd);  // the shell still answers its last messages
    shell.reset();
    if (icon) DestroyIcon(icon);
    if (small_icon) DestroyIcon(small_icon);
    if (class_registered) UnregisterClassW(class_name.c_str(), instance);
  }
};

// Waits for input until `deadline`; true when something arrived before it.
bool wait_for_messages(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return false;
  const auto ms = std::chrono::ceil<milliseconds>(deadline - now).count();
  return MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(ms), QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
         WAIT_OBJECT_0;
}

// Dispatches waiting messages; false on WM_QUIT. ImGui 1.86 keeps only the current
// state of each mouse button, so a press and its release dispatched together would
// never make a click: the pump stops after each button message to let a frame run.
bool pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (is_mouse_button_message(msg.message)) break;
  }
  return true;
}

}  // namespace

SIZE outer_window_size(int width_points, int height_points, float scale) {
  RECT r{0, 0, static_cast<LONG>(std::lround(width_points * scale)), static_cast<LONG>(std::lround(height_points * scale))};
  AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

bool queue_keyboard_message(InputQueue& input, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
      const bool extended = (HIWORD(lparam) & KF_EXTENDED) != 0;
      int vk = static_cast<int>(wparam);
      if (vk == VK_CONTROL) {
        vk = extended ? VK_RCONTROL : VK_LCONTROL;
      } else if (vk == VK_MENU) {
        vk = extended ? VK_RMENU : VK_LMENU;
      } else if (vk == VK_SHIFT) {
        const UINT scan = (static_cast<UINT>(lparam) >> 16) & 0xFF;
        vk = MapVirtualKeyW(scan, MAPVK_VSC_TO_VK_EX) == VK_RSHIFT ? VK_RSHIFT : VK_LSHIFT;
      }
      if (vk > 0 && vk < 256) input.key(vk, down);
      return true;
    }
    case WM_CHAR:
      if (wparam > 0 && wparam < 0x10000) input.utf16_unit(static_cast<std::uint16_t>(wparam));
      return true;
    default:
      return false;
  }
}

InputQueue::Modifiers modifier_keys() {
  return {{VK_LCONTROL, VK_RCONTROL}, {VK_LSHIFT, VK_RSHIFT}, {VK_LMENU, VK_RMENU}, {VK_LWIN, VK_RWIN}};
}

std::optional<std::string> run_window(const char* name, std::unique_ptr<Renderer> renderer,
                                      const WindowParams& params, const AppFactory& factory) {
  Session s;
  auto abandoned = [&] { return params.abandon && params.abandon(); };
  ImGui_ImplWin32_EnableDpiAwareness();  // per monitor, v2 where the system has it
  s.shell = std::make_unique<Win32Shell>(name, params);
  Win32Shell& shell = *s.shell;

  s.class_name = platform::win32::widen(params.app_name.empty() ? std::string("KEST RUST") : params.app_name);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_OWNDC;  // WGL keeps one device context for the window's life
  wc.lpfnWndProc = &window_proc;
  wc.hInstance = s.instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = s.class_name.c_str();
  if (RegisterClassExW(&wc) == 0) return "window class: " + error_code_text(GetLastError());
  s.class_registered = true;

  // Created as an ordinary overlapped window so that the system chooses the position,
  // then made borderless at the size the monitor's scale asks for.
  const std::wstring title = platform::win32::widen(params.title);
  s.hwnd = CreateWindowExW(kExStyle, s.class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, s.instance, &shell);
  if (s.hwnd == nullptr) return "window: " + error_code_text(GetLastError());
  RECT placed{};
  GetWindowRect(s.hwnd, &placed);
  const float scale = ImGui_ImplWin32_GetDpiScaleForHwnd(s.hwnd);
  shell.attach(s.hwnd, scale > 0.0f ? scale : 1.0f);
  SetWindowLongPtrW(s.hwnd, GWL_STYLE, kStyle);
  const SIZE size = shell.window_size();
  if (params.centred) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
      const RECT& work = monitor.rcWork;
      placed.left = work.left + (work.right - work.left - size.cx) / 2;
      placed.top = work.top + (work.bottom - work.top - size.cy) / 2;
    }
  }
  SetWindowPos(s.hwnd, nullptr, placed.left, placed.top, size.cx, size.cy,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  if (params.icon != nullptr && params.icon->width > 0 && params.icon->height > 0 &&
      params.icon->rgba.size() == static_cast<std::size_t>(params.icon->width) * params.icon->height * 4) {
    // The taskbar's and the title's sizes at the monitor's scale, made from the
    // large picture (the system would otherwise keep and scale all of it).
    const float icon_scale = shell.scale();
    s.icon = make_icon(shrink_image(*params.icon, static_cast<int>(std::lround(32 * icon_scale))));
    s.small_icon = make_icon(shrink_image(*params.icon, static_cast<int>(std::lround(16 * icon_scale))));
    if (s.icon != nullptr) SendMessageW(s.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(s.icon));
    if (s.small_icon != nullptr) SendMessageW(s.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(s.small_icon));
  }

  s.imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  s.platform_backend = ImGui_ImplWin32_Init(s.hwnd);
  if (!s.platform_backend) return std::string("ImGui Win32 backend could not start");
  shell.set_imgui_ready(true);

  RECT client{};
  GetClientRect(s.hwnd, &client);
  s.renderer = std::move(renderer);
  if (abandoned()) return std::nullopt;
  if (auto error = s.renderer->init(s.hwnd, client.right - client.left, client.bottom - client.top)) return error;
  if (abandoned()) return std::nullopt;
  shell.attach(s.renderer.get());

  s.app = factory(shell);
  if (!s.app) return std::string("the application could not be created");
  if (auto error = s.renderer->upload_fonts()) return error;
  release_font_sources();
  bool shown = false;
  auto show_when_due = [&] {
    if (shown || (params.show_when && !params.show_when())) return;
    ShowWindow(s.hwnd, SW_SHOWDEFAULT);
    shown = true;
  };
  show_when_due();

  const ImVec2 points(static_cast<float>(params.width), static_cast<float>(params.height));
  while (!shell.close_requested()) {
    if (!shell.pacer.take_immediate_frame() && wait_for_messages(shell.pacer.next_frame_at()))
      shell.pacer.event_arrived();
    if (!pump_messages() || shell.close_requested()) break;
    show_when_due();
    if (shell.take_rescale()) {
      s.app->rescale(shell.scale());
      if (auto error = s.renderer->reupload_fonts()) return error;
      release_font_sources();
    }

    s.renderer->new_frame();
    ImGui_ImplWin32_NewFrame();
    input_to_points(io, points, shell.scale());
    shell.input.apply(io);
    if (!shell.input.empty()) shell.pacer.event_arrived();  // the rest follows on the next frames
    ImGui::NewFrame();
    shell.pacer.begin_frame();
    s.app->update(shell);
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    draw_data_to_window_units(*data, shell.scale());
    // A minimised or hidden window is not drawn; the application still gets its frames.
    if (shown && !shell.minimized()) {
      if (auto error = s.renderer->render(data, s.app->clear_color())) return error;
    }
    shell.pacer.end_frame(Clock::now());
    shell.run_pending_commands();
  }
  // Gone from the screen at once; the application may still wait for its workers.
  ShowWindow(s.hwnd, SW_HIDE);
  return std::nullopt;
}

}  // namespace win32
}  // namespace kest::window
