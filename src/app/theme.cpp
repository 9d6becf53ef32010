/*
 * Gives Dear ImGui's own widgets the launcher's dark look and supplies the colour the frame is
 * cleared to. apply_theme writes palette colours and spacing into the style it is given;
 * theme_clear_color is separate because it returns premultiplied values, while the style's colours
 * are not premultiplied.
 */
#include "app/theme.h"

namespace kest {

namespace {
ImVec4 colour(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }
}  // namespace

void apply_theme(ImGuiStyle& style) {
  // Must come first: it sets the whole colour table, which would undo the assignments below. Slots
  // not named here keep its values.
  ImGui::StyleColorsDark(&style);
  const ImVec4 none(0, 0, 0, 0);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = colour(TEXT_COLOUR);
  c[ImGuiCol_TextDisabled] = colour(TEXT_MUTED);  // non-interactive widgets
  c[ImGuiCol_WindowBg] = colour(PANEL_FILL);
  c[ImGuiCol_ChildBg] = none;
  c[ImGuiCol_PopupBg] = colour(PANEL_FILL);  // hover texts
  c[ImGuiCol_Border] = colour(LINE_SOFT);
  c[ImGuiCol_BorderShadow] = none;
  // Text fields draw their own pill around a frameless editor.
  c[ImGuiCol_FrameBg] = none;
  c[ImGuiCol_FrameBgHovered] = none;
  c[ImGuiCol_FrameBgActive] = none;
  c[ImGuiCol_TextSelectedBg] = colour(IM_COL32(255, 255, 255, 64));
  c[ImGuiCol_ScrollbarBg] = none;
  c[ImGuiCol_ScrollbarGrab] = colour(IM_COL32(255, 255, 255, 40));
  c[ImGuiCol_ScrollbarGrabHovered] = colour(IM_COL32(255, 255, 255, 70));
  c[ImGuiCol_ScrollbarGrabActive] = colour(IM_COL32(255, 255, 255, 100));
  c[ImGuiCol_NavHighlight] = none;

  style.ItemSpacing = ImVec2(10, 8);
  style.FramePadding = ImVec2(12, 6);  // button padding
  style.WindowPadding = ImVec2(10, 8);
  style.WindowBorderSize = 0;
  style.ChildBorderSize = 0;
  style.PopupBorderSize = 1;
  style.PopupRounding = 8;
  style.WindowRounding = 0;
  style.ScrollbarSize = 8;
  // Far above half the 8-point bar width, so the ends come out fully round.
  style.ScrollbarRounding = 99;
}

std::array<float, 4> theme_clear_color() {
  // rgb(12, 12, 12) at alpha 180: 12 * 180 / 255 = 8.47, which the premultiplied
  // 8-bit form holds as 8.
  return {8 / 255.f, 8 / 255.f, 8 / 255.f, 180 / 255.f};
}

}  // namespace kest
