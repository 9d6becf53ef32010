#include "app/settings_screen.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app/fonts.h"
#include "app/launch_options.h"
#include "app/texts.h"
#include "app/theme.h"
#include "app/window.h"
#include "common/white_space.h"
#include "core/game_folder.h"
#include "core/game_paths.h"
#include "platform/paths.h"
#include "core/settings.h"

namespace kest {

namespace {

constexpr float kColumnWidth = 620;
constexpr float kCardInsetX = 16 + 1;  // margin and border
constexpr float kCardInsetY = 12 + 1;
constexpr float kScrollGap = 8;     // between the card and the scroll bar
constexpr float kBottomSpace = 8;   // below the card at the end of the scroll range

void choose_language(AppState& state, Language language) {
  state.settings.language = language;
  (void)save_settings(state.settings);  // a failed save is ignored; the choice applies anyway
}

void choose_mirror(AppState& state, Mirror mirror) {
  state.settings.mirror = mirror;
  state.settings.serverIp = mirror_address(mirror);
  state.settings.serverPort = "9080";
  (void)save_settings(state.settings);  // ignored as above
}

void save_and_leave(AppState& state) {
  state.settings.gameDir = trim_white_space(state.game_folder_edit);
  state.settings.launchArgs = trim_white_space(state.launch_options_edit);
  const Status saved = save_settings(state.settings);
  if (!saved.ok()) {
    state.launch_error = saved.error();
    return;
  }
  state.launch_error.reset();
  state.screen = Screen::Main;
  // A folder that does not exist yet is a new install: it is made here, or by
  // the update run's elevated helper when the parent refuses this process.
  if (!state.settings.gameDir.empty() && !state.busy && state.services.prepare_named_folder) {
    const std::filesystem::path named = u8path(state.settings.gameDir);
    auto prepared = state.services.prepare_named_folder(named);
    if (!prepared.ok()) {
      state.progress.status = prepared.error();
      state.progress.error = prepared.error();
      state.progress.files_to_fetch = 0;
      state.last_run_ok = false;
      return;
    }
    if (*prepared == NamedFolder::NeedsElevation) {
      start_update_check(state, named);
      return;
    }
  }
  start_update_check(state);
}

// "Auto-detected:" names a folder only detection found: not the one the player
// named, which detection may find again once the game is in it.
bool names_detected_folder(const AppState& state) {
  if (!state.detected_game_folder) return false;
  const std::string named = trim_white_space(state.settings.gameDir);
  if (named.empty()) return true;
  const std::filesystem::path detected = u8path(*state.detected_game_folder);
  const std::filesystem::path typed = u8path(named);
  return !same_path(detected, typed);
}

void back(AppState& state) {
  if (!state.settings.gameDir.empty())
    state.game_folder_edit = state.settings.gameDir;
  else
    state.game_folder_edit = state.detected_game_folder.value_or(std::string());
  state.launch_options_edit = state.settings.launchArgs;
  state.screen = Screen::Main;
}

ImU32 choice_fill(bool selected) { return selected ? SELECTED_FILL : FILL_FAINT; }
ImU32 choice_label(bool selected) { return selected ? WHITE : TEXT_MUTED; }

struct Choice {
  const char* id;
  std::string_view label;
};

struct ChoicePair {
  std::optional<int> clicked;  // 0 for the first choice, 1 for the second
  float height = 0;
};

// Two choice buttons side by side, 8 apart; the first is the selected one when
// `first_selected`, else the second.
ChoicePair choice_pair(Choice first, Choice second, ImVec2 pos, float min_width, bool first_selected) {
  ChoicePair row;
  const ImVec2 first_size = choice_button_size(first.label, min_width);
  if (choice_button(first.id, first.label, pos, min_width, choice_fill(first_selected), choice_label(first_selected))
          .clicked)
    row.clicked = 0;
  if (choice_button(second.id, second.label, ImVec2(pos.x + first_size.x + 8, pos.y), min_width,
                    choice_fill(!first_selected), choice_label(!first_selected))
          .clicked)
    row.clicked = 1;
  row.height = first_size.y;
  return row;
}

// The white Save pill with the usual hover and press feedback.
bool primary_button(const char* id, std::string_view label, ImVec2 pos) {
  ImFont* f = font(Family::segoe, 13);
  const ImVec2 ts = text_size(f, 13, label);
  const ImVec2 size(std::max(110.0f, ts.x + ImGui::GetStyle().FramePadding.x * 2), 40);
  const Hit hit = hit_area(id, pos, size);
  const ImU32 fill = hit.active ? IM_COL32(222, 222, 224, 255) : (hit.hovered ? PLAY_HOVER_FILL : WHITE);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  add_pill(dl, pos, ImVec2(pos.x + size.x, pos.y + size.y), fill);
  draw_text(dl, f, 13, ImVec2(pos.x + (size.x - ts.x) * 0.5f, pos.y + (size.y - ts.y) * 0.5f), TEXT_ON_WHITE, label);
  return hit.clicked;
}

// One line; a longer text ends in "…" and shows whole under the pointer.
void one_line(const char* id, std::string_view text, ImVec2 pos, float width, float size, ImU32 colour) {
  ImFont* f = font(Family::segoe, size);
  std::string shown(text);
  const bool elided = elide_to_width(f, size, shown, width);
  draw_text(ImGui::GetWindowDrawList(), f, size, pos, colour, shown);
  if (elided && hit_area(id, pos, ImVec2(width, size)).hovered) hover_text(text);
}

// The card's items with the spaces between them; returns the y below the buttons.
float draw_card_items(AppState& state, ImVec2 pos, float width) {
  const Language lang = state.settings.language;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImFont* f12 = font(Family::segoe, 12);
  ImFont* f11 = font(Family::segoe, 11);
  const float x = pos.x;
  float y = pos.y;
  auto caption = [&](const Text& text) {
    draw_text(dl, f12, 12, ImVec2(x, y), TEXT_MUTED, tr(text, lang));
    y += 12 + 6;
  };

  caption(text_language_caption);
  {
    const ChoicePair row = choice_pair({"lang_ru", tr(text_lang_ru, lang)}, {"lang_en", tr(text_lang_en, lang)},
                                       ImVec2(x, y), 48, state.settings.language == Language::ru);
    if (row.clicked) choose_language(state, *row.clicked == 0 ? Language::ru : Language::en);
    y += row.height + 12;
  }

  caption(text_download_from);
  {
    const ChoicePair row = choice_pair({"mirror_ru", tr(text_mirror_ru, lang)}, {"mirror_nl", tr(text_mirror_nl, lang)},
                                       ImVec2(x, y), 0, state.settings.mirror == Mirror::ru);
    if (row.clicked) choose_mirror(state, *row.clicked == 0 ? Mirror::ru : Mirror::nl);
    y += row.height + 4;
  }
  draw_text(dl, f11, 11, ImVec2(x, y), TEXT_DIM, tr(text_mirror_note, lang), width);
  y += text_size(f11, 11, tr(text_mirror_note, lang), width).y + 12;

  caption(text_game_folder);
  {
    const float field_w = text_field_width(std::max(100.0f, width - 88 - 8), width);
    text_field("##game_folder", state.game_folder_edit, tr(text_auto_detect_hint, lang), ImVec2(x, y), field_w);
    if (secondary_button("browse", tr(text_browse, lang), ImVec2(x + field_w + 8, y), 88) && window_system().pick_folder) {
      if (const auto picked = window_system().pick_folder()) state.game_folder_edit = display_path(*picked);
    }
    y += TEXT_FIELD_HEIGHT;
  }
  if (names_detected_folder(state)) {
    y += 4;
    const std::string line = std::string(tr(text_auto_detected, lang)) + " " + *state.detected_game_folder;
    one_line("detected", line, ImVec2(x, y), width, 11, TEXT_DIM);
    y += 11;
  }
  y += 10;

  caption(text_launch_options);
  text_field("##launch_options", state.launch_options_edit, tr(text_optional, lang), ImVec2(x, y),
             text_field_width(width, width));
  y += TEXT_FIELD_HEIGHT + 6;

  y = draw_launch_option_aids(state, ImVec2(x, y), width);
  y += 12;

  const float save_w = std::max(110.0f, text_size(font(Family::segoe, 13), 13, tr(text_save, lang)).x +
                                            ImGui::GetStyle().FramePadding.x * 2);
  const bool save = primary_button("save", tr(text_save, lang), ImVec2(x, y));
  const bool leave = secondary_button("back", tr(text_back, lang), ImVec2(x + save_w + 8, y), 96);
  if (save)
    save_and_leave(state);
  else if (leave)
    back(state);
  return y + 40;
}

}  // namespace

void draw_settings_screen(AppState& state, Rect content) {
  const Language lang = state.settings.language;
  ImGui::SetCursorScreenPos(content.min);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The scroll area is the column and, beside it, the scroll bar: a card taller
  // than the window scrolls in its own frame, the bar next to the card.
  const float area_width = std::min(content.width(), kColumnWidth + kScrollGap + ImGui::GetStyle().ScrollbarSize);
  const bool visible = ImGui::BeginChild("settings_scroll", ImVec2(area_width, content.height()), false,
                                         ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar();
  if (visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();  // moves with the scroll position
    const float column = std::min(kColumnWidth, ImGui::GetContentRegionAvail().x);
    float y = origin.y + 2;
    draw_text(dl, font(Family::segoe_bold, 28), 28, ImVec2(origin.x, y), WHITE, tr(text_settings, lang));
    y += 28 + 4;
    draw_text(dl, font(Family::segoe, 13), 13, ImVec2(origin.x, y), TEXT_MUTED, tr(text_settings_subtitle, lang));
    y += 13 + 10;

    // The card's frame goes under its items, once their height is known.
    const float card_top = y;
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const float items_bottom =
        draw_card_items(state, ImVec2(origin.x + kCardInsetX, card_top + kCardInsetY), column - kCardInsetX * 2);
    dl->ChannelsSetCurrent(0);
    const float card_bottom = items_bottom + kCardInsetY;
    add_frame(dl, ImVec2(origin.x, card_top), ImVec2(origin.x + column, card_bottom), 16, CARD_FILL, LINE_SOFT);
    dl->ChannelsMerge();

    // The scroll range ends a little below the card, so that its bottom edge
    // shows when scrolled to the end.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, card_bottom));
    ImGui::Dummy(ImVec2(column, kBottomSpace));
  }
  ImGui::EndChild();
}

}  // namespace kest
