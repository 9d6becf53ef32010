// Headless window for the UI tests: a real ImGui context with the real fonts and
// theme, no GPU, frames of draw_window inside the same full-window panel the
// application uses, a simulated mouse, a recording shell and injected services.
// ImGui 1.86 takes the pointer as state (MousePos, MouseDown, MouseWheel) that
// the harness sets before each frame.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/app_state.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "app/window.h"
#include "window/window_frame.h"
#include "window/window_shell.h"
#include "support/fake_services.h"
#include "support/test_support.h"

namespace kest::test {

using namespace std::chrono_literals;

class FakeShell final : public window::Shell {
 public:
  std::string_view renderer_name() const override { return "fake"; }
  ImTextureID create_texture(const platform::Image& image) override {
    textures.push_back(image);
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(0x1000 + textures.size()));
  }
  void destroy_texture(ImTextureID texture) override { destroyed.push_back(texture); }
  void request_repaint_after(std::chrono::milliseconds delay) override { repaints.push_back(delay); }
  void begin_window_drag() override { ++drags; }
  void minimize() override { ++minimises; }
  void close() override { ++closes; }
  float content_scale() const override { return scale; }

  std::vector<platform::Image> textures;
  std::vector<ImTextureID> destroyed;
  std::vector<std::chrono::milliseconds> repaints;
  int drags = 0, minimises = 0, closes = 0;
  float scale = 1.0f;
};

// Workers that end at once: the state sees each run's channel close.
struct World : FakeWorld {
  World() { keep_senders = false; }
};

class HeadlessUi {
 public:
  explicit HeadlessUi(float scale = 1.0f) : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1020, 580);
    io.DeltaTime = 1.0f / 60.0f;
    install_fonts_and_theme(scale);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
  }
  ~HeadlessUi() { ImGui::DestroyContext(context_); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Keyboard input then comes through this queue, as from a window shell.
  void use_input(window::InputQueue* input) { input_ = input; }

  // One frame: the full-window panel the application draws into.
  void frame(AppState& state, window::Shell& shell) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer_;
    io.MouseDown[0] = button_;
    io.MouseWheel = wheel_;
    wheel_ = 0;
    if (input_ != nullptr) input_->apply(io);
    ImGui::NewFrame();
    draw_central_panel(state, shell);
    ImGui::Render();
  }

  void frames(AppState& state, window::Shell& shell, int n) {
    for (int i = 0; i < n; ++i) frame(state, shell);
  }

  void move(AppState& state, window::Shell& shell, ImVec2 p) {
    pointer_ = p;
    frame(state, shell);
  }

  void press(AppState& state, window::Shell& shell) {
    button_ = true;
    frame(state, shell);
  }

  void release(AppState& state, window::Shell& shell) {
    button_ = false;
    frame(state, shell);
  }

  // Pointer to p, press, release: one frame each.
  void click(AppState& state, window::Shell& shell, ImVec2 p) {
    move(state, shell, p);
    press(state, shell);
    release(state, shell);
  }

  // Clicks the centre of the hit area with this id as the last frame placed it.
  // Settings items below the visible part are scrolled into view with the wheel.
  void click(AppState& state, window::Shell& shell, std::string_view id) {
    const Rect* r = area(state, shell, id);
    ASSERT_NE(r, nullptr) << "no hit area " << id;
    click(state, shell, ImVec2((r->min.x + r->max.x) * 0.5f, (r->min.y + r->max.y) * 0.5f));
  }

  // The hit area after the next frame, scrolled into view when needed.
  const Rect* area(AppState& state, window::Shell& shell, std::string_view id) {
    frame(state, shell);
    for (int i = 0; i < 40; ++i) {
      const Rect* r = logged_hit_area(id);
      if (r == nullptr) return nullptr;
      if (r->max.y <= 560 && r->min.y >= 44) return r;
      pointer_ = ImVec2(600, 300);
      wheel_ = r->max.y > 560 ? -1.0f : 1.0f;
      frame(state, shell);
    }
    return logged_hit_area(id);
  }

  // The wheel turned by `notches` (negative: down) with the pointer at p, one
  // notch a frame.
  void scroll(AppState& state, window::Shell& shell, ImVec2 p, int notches) {
    pointer_ = p;
    for (int i = 0; i < std::abs(notches); ++i) {
      wheel_ = notches < 0 ? -1.0f : 1.0f;
      frame(state, shell);
    }
    frame(state, shell);
  }

  void type(AppState& state, window::Shell& shell, std::string_view text) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame(state, shell);
  }

 private:
  ImGuiContext* context_;
  window::InputQueue* input_ = nullptr;
  ImVec2 pointer_{-1000, -1000};
  bool button_ = false;
  float wheel_ = 0;
};

// Vertices of the last frame with exactly this colour inside the rectangle.
inline int count_vertices(ImU32 colour, ImVec2 min, ImVec2 max) {
  int n = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawVert& v : list->VtxBuffer)
      if (v.col == colour && v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y) ++n;
  }
  return n;
}

inline int count_vertices(ImU32 colour, const Rect& r) { return count_vertices(colour, r.min, r.max); }

// The smallest y of the last frame's vertices with this colour inside the rectangle.
inline float top_of(ImU32 colour, const Rect& r) {
  float top = 1e9f;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (v.col == colour && v.pos.x >= r.min.x && v.pos.x <= r.max.x && v.pos.y >= r.min.y && v.pos.y <= r.max.y)
        top = std::min(top, v.pos.y);
  return top;
}

inline ImVec2 centre_of(const Rect& r) { return ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f); }

}  // namespace kest::test
