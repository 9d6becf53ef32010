/*
 * Draws the shared controls in immediate mode: each call senses the pointer, paints at once and
 * returns the result, so it must be repeated every frame. Buttons go through hit_area, which
 * places an invisible ImGui item and logs its rectangle; the visible shape is then painted over
 * it. The log and the pending hover text are the only state kept here between calls. Clear the log
 * as a frame starts, and call draw_hover_text after the controls that may set a text.
 */
#include "app/widgets.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/fonts.h"
#include "app/theme.h"

namespace kest {

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Adds two half circles and lets the path join them with straight sides. For a box 100 by 40 the
// radius is 20 and the centres lie at x 20 and 80. It only collects points; the caller must fill
// or stroke them, which also empties the path.
void pill_path(ImDrawList* dl, ImVec2 a, ImVec2 b) {
  const float w = b.x - a.x, h = b.y - a.y;
  const float r = std::min(w, h) * 0.5f;
  if (w >= h) {
    dl->PathArcTo(ImVec2(a.x + r, a.y + r), r, kPi * 0.5f, kPi * 1.5f);
    dl->PathArcTo(ImVec2(b.x - r, a.y + r), r, -kPi * 0.5f, kPi * 0.5f);
  } else {
    dl->PathArcTo(ImVec2(a.x + r, a.y + r), r, kPi, kPi * 2.0f);
    dl->PathArcTo(ImVec2(a.x + r, b.y - r), r, 0.0f, kPi);
  }
}

ImVec2 offset(ImVec2 p, float dx, float dy) { return ImVec2(p.x + dx, p.y + dy); }

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    // Resizing may move the characters, so ImGui must be given the new address.
    data->Buf = s->data();
  }
  return 0;
}

std::vector<std::pair<std::string, Rect>>& hit_log() {
  static std::vector<std::pair<std::string, Rect>> log;
  return log;
}

}  // namespace

void clear_hit_log() { hit_log().clear(); }

// Searches from the back, so the newest entry of an id is found. The pointer holds only until the
// log next grows or is cleared.
const Rect* logged_hit_area(std::string_view id) {
  const auto& log = hit_log();
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->first == id) return &it->second;
  return nullptr;
}

void add_pill(ImDrawList* dl, ImVec2 min, ImVec2 max, ImU32 fill, ImU32 border, float border_width) {
  if (max.x - min.x <= 0 || max.y - min.y <= 0) return;
  if ((fill & IM_COL32_A_MASK) != 0) {
    pill_path(dl, min, max);
    dl->PathFillConvex(fill);
  }
  if ((border & IM_COL32_A_MASK) != 0 && border_width > 0) {
    // A stroke is centred on its path; moving in by half its width, 0.5 for a 1-point border,
    // keeps it inside the box.
    const float h = border_width * 0.5f;
    pill_path(dl, offset(min, h, h), offset(max, -h, -h));
    dl->PathStroke(border, ImDrawFlags_Closed, border_width);
  }
}

void add_frame(ImDrawList* dl, ImVec2 min, ImVec2 max, float radius, ImU32 fill, ImU32 border) {
  if ((fill & IM_COL32_A_MASK) != 0) dl->AddRectFilled(min, max, fill, radius);
  if ((border & IM_COL32_A_MASK) != 0) dl->AddRect(min, max, border, radius, 0, 1.0f);
}

Hit hit_area(const char* id, ImVec2 min, ImVec2 size) {
  ImGui::SetCursorScreenPos(min);
  Hit hit;
  // ImGui asserts on a button of zero size, hence the minimum of 1. The log keeps the size as
  // given.
  hit.clicked = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  hit.hovered = ImGui::IsItemHovered();
  hit.active = ImGui::IsItemActive();
  hit_log().emplace_back(id, Rect{min, ImVec2(min.x + size.x, min.y + size.y)});
  return hit;
}

namespace {
std::string& pending_hover_text() {
  static std::string text;
  return text;
}
}  // namespace

void hover_text(std::string_view text) { pending_hover_text() = text; }

void draw_hover_text() {
  std::string& text = pending_hover_text();
  if (text.empty()) return;
  ImFont* f = font(Family::segoe, 14);
  const ImVec2 padding(10, 8);
  const ImVec2 ts = text_size(f, 14, text);
  const ImVec2 box(ts.x + padding.x * 2, ts.y + padding.y * 2);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Below and right of the pointer, kept inside the window.
  ImVec2 at(mouse.x + 14, mouse.y + 20);
  // Slides left at the right edge: window 1000 wide, box 200, pointer at 900 gives 914, then 796.
  if (at.x + box.x > display.x - 4) at.x = std::max(4.0f, display.x - 4 - box.x);
  // Flips above the pointer instead of sliding, so the box does not cover it.
  if (at.y + box.y > display.y - 4) at.y = std::max(4.0f, mouse.y - 8 - box.y);
  at = snap_to_pixel(at);
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  add_frame(dl, at, offset(at, box.x, box.y), 8, PANEL_FILL, LINE_SOFT);
  draw_text(dl, f, 14, offset(at, padding.x, padding.y), TEXT_COLOUR, text);
  // Emptied once drawn, so the text vanishes unless hover_text is called again next frame.
  text.clear();
}

bool secondary_button(const char* id, std::string_view label, ImVec2 pos, float width) {
  constexpr float kHeight = 40;
  // Senses the resting place, not the raised one; otherwise a pointer on the bottom edge would
  // make the button flicker.
  const Hit hit = hit_area(id, pos, ImVec2(width, kHeight));
  const float dy = hit.hovered ? -1.0f : 0.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = offset(pos, 0, dy), b = offset(pos, width, kHeight + dy);
  add_pill(dl, a, b, hit.hovered ? LINE_SOFT : FILL_FAINT, LINE_SOFT);
  ImFont* f = font(Family::segoe, 13);
  const ImVec2 ts = text_size(f, 13, label);
  draw_text(dl, f, 13, ImVec2(a.x + (width - ts.x) * 0.5f, a.y + (kHeight - ts.y) * 0.5f), TEXT_COLOUR, label);
  return hit.clicked;
}

// Must measure with the font and size choice_button draws with. With the theme's padding of 12, a
// label 50 wide needs 74.
ImVec2 choice_button_size(std::string_view label, float min_width) {
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 ts = text_size(font(Family::segoe, 12), 12, label);
  return ImVec2(std::max(min_width, ts.x + padding.x * 2), std::max(32.0f, ts.y + padding.y * 2));
}

Hit choice_button(const char* id, std::string_view label, ImVec2 pos, float min_width, ImU32 fill,
                  ImU32 label_colour) {
  const ImVec2 size = choice_button_size(label, min_width);
  const Hit hit = hit_area(id, pos, size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 b = offset(pos, size.x, size.y);
  // A brighter border while hovered is the only pointer feedback.
  add_pill(dl, pos, b, fill, hit.hovered ? IM_COL32(255, 255, 255, 60) : LINE_SOFT);
  ImFont* f = font(Family::segoe, 12);
  const ImVec2 ts = text_size(f, 12, label);
  draw_text(dl, f, 12, ImVec2(pos.x + (size.x - ts.x) * 0.5f, pos.y + (size.y - ts.y) * 0.5f), label_colour, label);
  return hit;
}

// The floor of 80 beats the space available: width 300 with 60 available gives 80.
float text_field_width(float width, float available) { return std::max(80.0f, std::min(width, available)); }

void text_field(const char* id, std::string& value, std::string_view hint, ImVec2 pos, float width) {
  // Logged by hand, as the field does not go through hit_area.
  hit_log().emplace_back(id, Rect{pos, offset(pos, width, TEXT_FIELD_HEIGHT)});
  ImDrawList* dl = ImGui::GetWindowDrawList();
  add_pill(dl, pos, offset(pos, width, TEXT_FIELD_HEIGHT), FIELD_FILL, LINE_PILL);
  constexpr float kMargin = 13;  // 12 inside the 1-point border
  constexpr float kPadY = 4;
  ImFont* f = font(Family::segoe, 14);
  ImGui::PushFont(f);
  // The editor draws its text from a whole point; start it on a point that is
  // also a whole pixel, so that it is sharp at any display scale.
  const float grid = whole_pixel_points();
  // Rounds up so that the text never starts inside the margin: with a grid of 0.5, 10.2 + 13 =
  // 23.2 becomes 23.5.
  const float text_x = std::ceil((pos.x + kMargin) / grid) * grid;
  const float text_y = std::round((pos.y + (TEXT_FIELD_HEIGHT - 14) * 0.5f) / grid) * grid;
  // Raised by the frame padding, which ImGui adds back above the text.
  ImGui::SetCursorScreenPos(ImVec2(text_x, text_y - kPadY));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, kPadY));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(TEXT_DIM));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(TEXT_COLOUR));
  ImGui::SetNextItemWidth(std::max(1.0f, pos.x + width - kMargin - text_x));
  // ImGui needs a terminated string, which a view does not promise.
  const std::string hint_text(hint);
  // The extra 1 counts the terminating null. When typing outgrows the buffer, ImGui calls
  // grow_string with `value`.
  ImGui::InputTextWithHint(id, hint_text.c_str(), value.data(), value.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize, grow_string, &value);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
}

}  // namespace kest
