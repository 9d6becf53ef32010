// The window layout: background, border, title strip, sidebar, then the screen
// of the content area.
#include "app/window.h"

#include <imgui.h>

#include "app/chrome.h"
#include "app/fonts.h"
#include "app/main_screen.h"
#include "app/settings_screen.h"
#include "app/theme.h"
#include "platform/folder_picker.h"
#include "platform/open_link.h"

namespace kest {

void install_fonts_and_theme(float scale, FontSet set) {
  install_fonts(scale, set);
  apply_theme(ImGui::GetStyle());
}

std::array<float, 4> clear_color() { return theme_clear_color(); }

WindowSystem& window_system() {
  static WindowSystem hooks{platform::open_link, platform::pick_folder};
  return hooks;
}

void draw_window(AppState& state, window::Shell& shell) {
  clear_hit_log();
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const Rect panel{pos, ImVec2(pos.x + size.x, pos.y + size.y)};
  ImDrawList* dl = ImGui::GetWindowDrawList();

  draw_background(state, panel);
  dl->AddRect(panel.min, panel.max, LINE_SOFT, 0.0f, 0, 1.0f);
  draw_title_strip(shell, panel, state.settings.language);
  dl->AddRectFilled(ImVec2(panel.min.x + SIDEBAR_WIDTH, panel.min.y),
                    ImVec2(panel.min.x + SIDEBAR_WIDTH + 1, panel.max.y), LINE_SOFT);
  draw_sidebar(state, panel);

  const Rect content{ImVec2(panel.min.x + 100, panel.min.y + 44), ImVec2(panel.max.x - 28, panel.max.y - 20)};
  if (state.screen == Screen::Settings)
    draw_settings_screen(state, content);
  else
    draw_main_screen(state, shell, content);
  draw_hover_text();
}

void draw_central_panel(AppState& state, window::Shell& shell) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(5, 5, 6, 255));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                           ImGuiWindowFlags_NoNav;
  // The current background picture is opaque and covers the whole panel: the
  // panel's own fill under it would never show, and on a software renderer a
  // full-window fill is a good part of a frame's cost.
  if (background_covers_panel(state)) flags |= ImGuiWindowFlags_NoBackground;
  ImGui::Begin("##central", nullptr, flags);
  draw_window(state, shell);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace kest
