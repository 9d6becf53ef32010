/*
 * Draws the hint, preset buttons and folding sections from scratch each frame, carrying one y
 * downwards from part to part. Small functions without side effects turn the memory size and the
 * field's text into a recommended index, a matching index, a hint and a button look.
 * draw_launch_option_aids joins them and writes clicks back to AppState. The preset row reads its
 * state before it handles clicks, so a pressed preset or Clear changes the highlight on the next
 * frame.
 */
#include "app/launch_options.h"

#include <string>

#include "app/fonts.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "common/white_space.h"

namespace kest {

namespace {

constexpr float kSectionHeader = 20;  // size 12 text with 4 above and below

// A collapsible section: a clickable header with a turning triangle, and the
// body while open. Returns the y below it; `clicked` reports a header click.
float section(const char* id, std::string_view header, std::string_view body, bool open, ImVec2 pos, float width,
              bool& clicked) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The whole header strip takes the click, not just the triangle; the body below it does not
  // react.
  const Hit hit = hit_area(id, pos, ImVec2(width, kSectionHeader));
  clicked = hit.clicked;
  const ImU32 ink = WHITE;
  const ImVec2 c(pos.x + 4, pos.y + kSectionHeader * 0.5f);
  if (open)
    dl->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y - 2), ImVec2(c.x + 3.5f, c.y - 2), ImVec2(c.x, c.y + 2.5f), ink);
  else
    dl->AddTriangleFilled(ImVec2(c.x - 2, c.y - 3.5f), ImVec2(c.x + 2.5f, c.y), ImVec2(c.x - 2, c.y + 3.5f), ink);
  draw_text(dl, font(Family::segoe, 12), 12, ImVec2(pos.x + 14, pos.y + 4), hit.hovered ? WHITE : TEXT_COLOUR, header);
  float y = pos.y + kSectionHeader;
  if (open) {
    ImFont* f = font(Family::segoe, 11);
    // Font, size and wrap width must match the text_size call below, or the returned y no longer
    // meets the end of the body and the next section overlaps it or leaves a gap.
    draw_text(dl, f, 11, ImVec2(pos.x, y), TEXT_MUTED, body, width);
    y += text_size(f, 11, body, width).y;
  }
  return y;
}

}  // namespace

std::size_t recommended_preset(bool ram_known, std::uint64_t ram_gib) {
  if (!ram_known) return 1;
  if (ram_gib <= 4) return 0;
  if (ram_gib <= 7) return 1;
  return 2;
}

std::optional<std::size_t> current_preset(std::string_view launch_options) {
  // Only the outer white space is forgiven: a second space between two options, or the same
  // options in another order, matches no preset.
  const std::string trimmed = trim_white_space(launch_options);
  for (std::size_t i = 0; i < LAUNCH_PRESETS.size(); ++i)
    if (trimmed == LAUNCH_PRESETS[i].options) return i;
  return std::nullopt;
}

std::string ram_hint(bool ram_known, std::uint64_t ram_gib, Language language) {
  if (!ram_known) return std::string(tr(text_ram_unknown, language));
  // The limits 4 and 7 repeat those of recommended_preset; change both together, or the hint will
  // describe another tier than the one highlighted.
  const Text& hint = ram_gib <= 4 ? text_ram_low : (ram_gib <= 7 ? text_ram_mid : text_ram_high);
  return fill(tr(hint, language), std::to_string(ram_gib));
}

PresetLook preset_look(std::size_t preset, bool current, bool recommended, Language language) {
  PresetLook look;
  // Current wins over recommended for the fill, but the recommendation still shows in the hover
  // text below.
  look.fill = current ? SELECTED_FILL : (recommended ? RECOMMENDED_FILL : FILL_FAINT);
  look.label = current || recommended ? WHITE : TEXT_MUTED;
  // The remainder keeps an index past the end inside the array: 3 reads preset 0.
  look.hover = std::string(LAUNCH_PRESETS[preset % LAUNCH_PRESETS.size()].options);
  if (recommended) look.hover = std::string(tr(text_recommended, language)) + "\n" + look.hover;
  return look;
}

float draw_launch_option_aids(AppState& state, ImVec2 pos, float width) {
  const Language lang = state.settings.language;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float y = pos.y;

  draw_text(dl, font(Family::segoe, 11), 11, ImVec2(pos.x, y), TEXT_DIM, ram_hint(state.ram_known, state.ram_gib, lang));
  y += 11 + 5;

  // Presets, then Clear while the field holds anything; the row wraps.
  const std::size_t recommended = recommended_preset(state.ram_known, state.ram_gib);
  const std::optional<std::size_t> current = current_preset(state.launch_options_edit);
  // Taken before the presets can change the field, so the row keeps its layout for this frame;
  // Clear appears one frame after a preset fills an empty field.
  const bool show_clear = !state.launch_options_edit.empty();
  float x = pos.x, row_bottom = y;
  auto place = [&](ImVec2 size) {
    // The first button of a row never wraps, even when wider than the row. With width 300 and
    // buttons 120 wide, they start at 0 and 128; the third would end at 376, so it moves to a new
    // row 6 below the tallest button so far.
    if (x > pos.x && x + size.x > pos.x + width) {
      x = pos.x;
      y = row_bottom + 6;
    }
    const ImVec2 at(x, y);
    x += size.x + 8;
    row_bottom = std::max(row_bottom, y + size.y);
    return at;
  };
  for (std::size_t i = 0; i < LAUNCH_PRESETS.size(); ++i) {
    const Preset& preset = LAUNCH_PRESETS[i];
    const PresetLook look = preset_look(i, current == i, recommended == i, lang);
    const std::string_view label = tr(*preset.label, lang);
    const std::string id = "preset" + std::to_string(i + 1);
    const Hit hit = choice_button(id.c_str(), label, place(choice_button_size(label)), 0, look.fill, look.label);
    if (hit.hovered) hover_text(look.hover);
    if (hit.clicked) state.launch_options_edit = std::string(preset.options);
  }
  if (show_clear) {
    const std::string_view label = tr(text_clear, lang);
    if (choice_button("clear", label, place(choice_button_size(label)), 0, FILL_FAINT, TEXT_MUTED).clicked)
      state.launch_options_edit.clear();
  }
  y = row_bottom + 10;

  // At most one section is open; opening one closes the other.
  bool clicked = false;
  // Drawn with the flags as they were before the click, so its body opens or closes on the next
  // frame. The second section reads the flags after this click and already closes in the same
  // frame. `clicked` is overwritten by each call, hence one variable serves both.
  y = section("args_guide", tr(text_guide_header, lang), tr(text_guide_text, lang),
              state.guide_open && !state.full_list_open, ImVec2(pos.x, y), width, clicked);
  if (clicked) {
    state.guide_open = !state.guide_open;
    if (state.guide_open) state.full_list_open = false;
  }
  y += 4;
  y = section("args_full", tr(text_full_list_header, lang), tr(text_full_list_text, lang),
              state.full_list_open && !state.guide_open, ImVec2(pos.x, y), width, clicked);
  if (clicked) {
    state.full_list_open = !state.full_list_open;
    if (state.full_list_open) state.guide_open = false;
  }
  return y;
}

}  // namespace kest
