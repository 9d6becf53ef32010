/*
 * Lays out and draws the main screen: brand, Play and Verify, server cards, the facts panel and
 * the footer with the run's progress. main_layout computes every rectangle from the state and
 * content area first, and the draw functions then place their parts by that MainLayout. Controls
 * are drawn and polled in the same call, so a click changes AppState, or starts work through it,
 * in the middle of a frame, while the layout stays as computed until the next one. ping_colour,
 * step_look and bar_fill hold the choices of colour and motion without drawing anything.
 */
#include "app/main_screen.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/chrome.h"
#include "app/fonts.h"
#include "app/texts.h"
#include "app/theme.h"
#include "window/window_shell.h"

namespace kest {

namespace {

constexpr float kSlotWidth = 640;
constexpr float kTopWidth = 720;
// The least footer height; main_layout grows the footer when its content needs more.
constexpr float kFooterSlot = 74;
constexpr float kFactsHeight = 132;
constexpr float kGap = 18;
constexpr float kPlayW = 168, kPlayH = 52;
constexpr float kVerifyW = 148, kSecondaryH = 40;
constexpr float kCardH = 44;
constexpr float kRowSpacing = 12;
constexpr float kFrameInset = 1;  // the 1-point border sits inside a frame's margins

ImVec2 at(ImVec2 p, float dx, float dy) { return ImVec2(p.x + dx, p.y + dy); }
ImVec2 centre(const Rect& r) { return ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f); }

std::string players_text(const ServerCard& card, Language lang) {
  return card.players ? std::to_string(*card.players) : std::string(tr(text_no_players, lang));
}

// Empty without a ping. card_width and draw_card both test ping_ms themselves, so that the gap of
// 8 before the text is dropped as well.
std::string ping_text(const ServerCard& card, Language lang) {
  return card.ping_ms ? fill(tr(text_ping, lang), std::to_string(*card.ping_ms)) : std::string();
}

// Inner margins 14 left and right inside the border; name, dot, players, ping with
// spacing 8.
float card_width(const ServerCard& card, Language lang) {
  // Must add up the same fonts, sizes and gaps that draw_card steps through, or the text will not
  // fit its pill. The 6 is the diameter of the dot.
  float w = text_size(font(Family::segoe_bold, 13), 13, card.name).x + 8 + 6 + 8 +
            text_size(font(Family::segoe_bold, 13), 13, players_text(card, lang)).x;
  if (card.ping_ms) w += 8 + text_size(font(Family::segoe_bold, 12), 12, ping_text(card, lang)).x;
  return w + (14 + kFrameInset) * 2;
}

struct StepCells {
  std::array<Rect, 5> cells;
  float height = 0;
};

// The five steps in a row that wraps, 14 apart horizontally and 8 vertically.
StepCells step_cells(ImVec2 origin, float width, Language lang) {
  StepCells out;
  ImFont* f = font(Family::segoe, 11);
  float x = origin.x, y = origin.y;
  for (std::size_t i = 0; i < out.cells.size(); ++i) {
    // A dot 7 wide and a gap of 6; draw_footer relies on this when it starts the name 13 from the
    // cell's left edge.
    const float w = 7 + 6 + text_size(f, 11, stage_name(static_cast<std::uint8_t>(i), lang)).x;
    // The first cell of a row stays put even when it is too wide, which avoids an empty row.
    if (x > origin.x && x + w > origin.x + width) {
      x = origin.x;
      y += 11 + 8;
    }
    out.cells[i] = Rect{ImVec2(x, y), ImVec2(x + w, y + 11)};
    x += w + 14;
  }
  // One row gives 11, two rows give 30 (11 + 8 + 11).
  out.height = y + 11 - origin.y;
  return out;
}

void draw_play(AppState& state, window::Shell& shell, const Rect& r) {
  const bool enabled = can_play(state);
  Hit hit;
  // While Play is disabled no hit area is made, so `hit` keeps its defaults and the button neither
  // lifts nor launches.
  if (enabled) hit = hit_area("play", r.min, ImVec2(r.width(), r.height()));
  const float dy = hit.hovered ? -1.0f : 0.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 fill = !enabled ? PLAY_DISABLED_FILL : (hit.hovered ? PLAY_HOVER_FILL : WHITE);
  const ImU32 ink = enabled ? TEXT_ON_WHITE : PLAY_DISABLED_TEXT;
  add_pill(dl, at(r.min, 0, dy), at(r.max, 0, dy), fill);

  const Language lang = state.settings.language;
  const std::string_view label = tr(state.busy ? text_updating : text_play, lang);
  ImFont* f = font(Family::segoe_bold, 16);
  const ImVec2 ts = text_size(f, 16, label);
  const ImVec2 c = at(centre(r), 0, dy);
  // Centres triangle and label as one group, with 28 points reserved before the label. For a label
  // 40 wide around c.x = 84, q is 50, the label starts at 78 and the group ends at 118, 34 from
  // the centre on both sides.
  const float q = c.x - (ts.x + 28) * 0.5f;
  dl->AddTriangleFilled(ImVec2(q + 5.85f, c.y - 4.95f), ImVec2(q + 14.85f, c.y), ImVec2(q + 5.85f, c.y + 4.95f), ink);
  draw_text(dl, f, 16, ImVec2(q + 28, c.y - ts.y * 0.5f), ink, label);

  if (hit.clicked) {
    // Folder and options come from the edit fields, so the launch uses what they hold at this
    // moment.
    const Status launched = state.services.launch_game(state.settings, state.game_folder_edit, state.launch_options_edit);
    if (launched.ok())
      shell.close();  // the launcher ends and the game runs on
    else
      state.launch_error = launched.error();
  }
}

void draw_card(const ServerCard& card, Language lang, const Rect& r) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  add_pill(dl, r.min, r.max, SERVER_CARD_FILL, LINE_PILL);
  ImFont* bold13 = font(Family::segoe_bold, 13);
  const float cy = centre(r).y;
  float x = r.min.x + 14 + kFrameInset;
  draw_text(dl, bold13, 13, ImVec2(x, cy - 6.5f), WHITE, card.name);
  x += text_size(bold13, 13, card.name).x + 8;
  // Either value counts as an answer, so a card with a ping but no player count still gets the
  // good colour.
  const bool answered = card.players.has_value() || card.ping_ms.has_value();
  dl->AddCircleFilled(ImVec2(x + 3, cy), 3, answered ? GOOD_COLOUR : STATUS_UNKNOWN);
  x += 6 + 8;
  const std::string players = players_text(card, lang);
  draw_text(dl, bold13, 13, ImVec2(x, cy - 6.5f), WHITE, players);
  x += text_size(bold13, 13, players).x;
  if (card.ping_ms) {
    x += 8;
    draw_text(dl, font(Family::segoe_bold, 12), 12, ImVec2(x, cy - 6), ping_colour(*card.ping_ms),
              ping_text(card, lang));
  }
}

bool round_arrow(const char* id, const Rect& r, std::string_view glyph) {
  // The hit area stays at the resting place while the pill is drawn one point higher. If it moved
  // too, a pointer on the bottom edge would lose the button as it rose and make it flicker.
  const Hit hit = hit_area(id, r.min, ImVec2(r.width(), r.height()));
  const float dy = hit.hovered ? -1.0f : 0.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  add_pill(dl, at(r.min, 0, dy), at(r.max, 0, dy), hit.hovered ? LINE_PILL : FILL_FAINT);
  ImFont* f = font(Family::segoe, 18);
  const ImVec2 ts = text_size(f, 18, glyph);
  const ImVec2 c = at(centre(r), 0, dy);
  draw_text(dl, f, 18, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), WHITE, glyph);
  return hit.clicked;
}

void draw_facts(AppState& state, const MainLayout& m) {
  const Language lang = state.settings.language;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  add_frame(dl, m.facts.min, m.facts.max, 18, FACTS_FILL, LINE_SOFT);
  // Brings any stored index into range before it is used. Stepping back adds FACT_COUNT - 1
  // instead of subtracting 1, so index 0 goes to the last fact without passing below zero.
  state.fact_index %= FACT_COUNT;
  if (round_arrow("fact_prev", m.prev, tr(text_prev, lang))) state.fact_index = (state.fact_index + FACT_COUNT - 1) % FACT_COUNT;
  if (round_arrow("fact_next", m.next, tr(text_next, lang))) state.fact_index = (state.fact_index + 1) % FACT_COUNT;

  const float left = m.prev.max.x + 8, right = m.next.min.x - 8;
  // The text column between the arrows. The floor of 40 keeps the wrap width positive, since
  // text_size and draw_text take 0 or less as no wrapping.
  const float wrap = std::max(40.0f, right - left);
  const std::string header = fill(tr(text_fact_header, lang), std::to_string(state.fact_index + 1));
  const std::string body = fact_text(state.fact_index, lang);
  ImFont* bold11 = font(Family::segoe_bold, 11);
  ImFont* bold14 = font(Family::segoe_bold, 14);
  const ImVec2 hs = text_size(bold11, 11, header);
  const ImVec2 bs = text_size(bold14, 14, body, wrap);
  // Centres header, gap and wrapped body as one block: heights of 11 and 28 make 43 with the gap,
  // so the block starts 21.5 above the middle. The arrows are handled before this, so a click
  // already shows the new fact in this frame.
  const float top = centre(m.facts_content).y - (hs.y + 4 + bs.y) * 0.5f;
  draw_text(dl, bold11, 11, ImVec2(left + (wrap - hs.x) * 0.5f, top), TEXT_DIM, header);
  draw_text(dl, bold14, 14, ImVec2(left + (wrap - bs.x) * 0.5f, top + hs.y + 4), WHITE, body, wrap);
}

void draw_bar(const AppState& state, const Rect& bar) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  add_pill(dl, bar.min, bar.max, LINE_SOFT);
  const BarFill f = bar_fill(bar.min.x, bar.width(), state.progress.percent, elapsed_seconds(state));
  if (f.fill_width <= 0) return;
  add_pill(dl, bar.min, ImVec2(bar.min.x + f.fill_width, bar.max.y), PROGRESS_FILL);
  if (!f.shimmer) return;
  // The shimmer band starts and ends outside the fill, so it is clipped to the filled part;
  // without this it would run over the empty track and beyond the bar. The clip must be popped
  // before anything else is drawn.
  dl->PushClipRect(bar.min, ImVec2(bar.min.x + f.fill_width, bar.max.y), true);
  const float x0 = f.band_start, m = f.band_width;
  dl->AddRectFilled(ImVec2(x0, bar.min.y), ImVec2(x0 + m, bar.max.y), SHIMMER_OUTER);
  // A brighter strip over the middle 44 % of the band: for a band 100 wide it covers 28 to 72.
  if (m * 0.44f > 1) dl->AddRectFilled(ImVec2(x0 + 0.28f * m, bar.min.y), ImVec2(x0 + 0.72f * m, bar.max.y), SHIMMER_INNER);
  dl->PopClipRect();
}

// The small text button after the status line (Cancel, Update); true when clicked.
bool text_button(const char* id, std::string_view label, ImVec2 pos) {
  ImFont* f13 = font(Family::segoe, 13);
  const ImVec2 ts = text_size(f13, 13, label);
  // Reaches 4 points past the text at the sides and 3 above and below, which makes the small label
  // easier to hit.
  const Hit hit = hit_area(id, ImVec2(pos.x - 4, pos.y - 3), ImVec2(ts.x + 8, ts.y + 6));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 colour = hit.hovered ? WHITE : TEXT_MUTED;
  draw_text(dl, f13, 13, pos, colour, label);
  if (hit.hovered) dl->AddLine(ImVec2(pos.x, pos.y + ts.y + 0.5f), ImVec2(pos.x + ts.x, pos.y + ts.y + 0.5f), colour);
  return hit.clicked;
}

void draw_footer(AppState& state, const MainLayout& m) {
  const Language lang = state.settings.language;
  const RunProgress& p = state.progress;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  add_frame(dl, m.footer.min, m.footer.max, 16, CARD_FILL, LINE_SOFT);
  const float left = m.bar.min.x, right = m.bar.max.x;
  const float top = m.footer.min.y + 14 + kFrameInset;

  draw_spaced_text(dl, font(Family::segoe_bold, 11), 11, ImVec2(left, top), TEXT_DIM, stage_name(static_cast<std::uint8_t>(p.stage), lang), 0.8f);
  const std::string percent = fill(tr(text_percent, lang), std::to_string(p.percent));
  ImFont* f18 = font(Family::segoe, 18);
  const float percent_w = text_size(f18, 18, percent).x;
  draw_text(dl, f18, 18, ImVec2(right - percent_w, top), WHITE, percent);

  // The status line keeps to one line; a longer text ends in "…" and shows whole
  // while the pointer rests on it.
  // A cancelled run says so in the player's language, not as an error.
  ImFont* f13 = font(Family::segoe, 13);
  const std::string whole = footer_status(state);
  const bool offer_cancel = can_cancel(state);
  // Cancel takes precedence, so at most one of the two buttons exists and they can share a label
  // variable, a width and a position. Both answers are taken before any click is handled, so
  // cancelling does not bring up Update in the same frame.
  const bool offer_update = !offer_cancel && can_offer_update(state);
  const std::string_view button_label = tr(offer_cancel ? text_cancel : text_update_now, lang);
  constexpr float kCancelGap = 12;
  const float cancel_w = offer_cancel || offer_update ? text_size(f13, 13, button_label).x + kCancelGap : 0.0f;
  // What remains after the percentage, a gap of 10 and the button. With left 17, right 623, a
  // percentage 40 wide and 52 for the button and its gap, the status gets 504.
  const float status_w = std::max(40.0f, right - percent_w - 10 - left - cancel_w);
  std::string status = whole;
  const bool elided = elide_to_width(f13, 13, status, status_w);
  draw_text(dl, f13, 13, ImVec2(left, m.status_top), footer_status_is_error(state) ? ERROR_COLOUR : TEXT_MUTED, status);
  if (elided) {
    // Only a shortened text needs the hover area. It spans the full status width, not just the
    // visible letters.
    const Hit hit = hit_area("status", ImVec2(left, m.status_top), ImVec2(status_w, 13));
    if (hit.hovered) hover_text(whole);
  }
  // At the right end of the status line, where the pointer finds it again while
  // the status text changes.
  const ImVec2 button_pos(left + status_w + kCancelGap, m.status_top);
  if (offer_cancel && text_button("cancel_run", button_label, button_pos)) cancel_update_run(state);
  if (offer_update && text_button("update_run", button_label, button_pos)) start_update_check(state);

  draw_bar(state, m.bar);

  ImFont* f11 = font(Family::segoe, 11);
  for (std::size_t i = 0; i < m.steps.size(); ++i) {
    const StepLook look = step_look(i, p);
    const Rect& cell = m.steps[i];
    const ImVec2 dot(cell.min.x + 3.5f, cell.min.y + 5.5f);
    if (look.filled)
      dl->AddCircleFilled(dot, 3.5f, look.dot, 16);
    else
      dl->AddCircle(dot, 3.5f, look.dot, 16, 1.0f);
    draw_text(dl, f11, 11, ImVec2(cell.min.x + 13, cell.min.y), look.name, stage_name(static_cast<std::uint8_t>(i), lang));
  }
}

}  // namespace

// Both limits belong to the better class: 60 is good, 61 to 120 medium, 121 and above high.
ImU32 ping_colour(std::uint32_t ping_ms) {
  if (ping_ms <= 60) return GOOD_COLOUR;
  if (ping_ms <= 120) return PING_MEDIUM;
  return PING_HIGH;
}

// Compares the step's index with the stage's number, so the stage values must follow the order of
// the steps. With stage 2 and an error, steps 0 and 1 are filled white, step 2 is filled in the
// error colour, and 3 and 4 are dim outlines.
StepLook step_look(std::size_t step, const RunProgress& progress) {
  const auto s = static_cast<std::size_t>(progress.stage);
  const bool current = step == s;
  const bool done = step < s;
  const bool failed = current && progress.error.has_value();
  StepLook look;
  look.filled = current || done;
  look.dot = failed ? ERROR_COLOUR : (look.filled ? WHITE : TEXT_DIM);
  look.name = failed ? ERROR_COLOUR : (step > s ? TEXT_DIM : WHITE);
  return look;
}

BarFill bar_fill(float bar_left, float bar_width, std::uint8_t percent, double seconds) {
  BarFill out;
  const float f = static_cast<float>(std::min<int>(percent, 100)) / 100.0f * bar_width;
  // Half a point or less counts as no fill. Written as a negation so that a NaN width also leaves
  // here.
  if (!(f > 0.5f)) return out;
  out.fill_width = f;
  out.shimmer = true;
  // Runs from 0 up to 1 every 2.2 seconds and starts again; a negative time is taken as 0.
  const double phase = std::fmod(std::max(0.0, seconds), 2.2) / 2.2;
  // 42 % of the fill within limits: a fill of 200 gives 84, a fill of 50 gives 36 and a fill of
  // 400 gives 110.
  out.band_width = std::clamp(0.42f * f, 36.0f, 110.0f);
  // The band moves from right to left. With bar_left 0, a fill of 200 and a band of 84, it starts
  // at 200, just outside the fill, reaches 16 at half time and ends at -168. It is out of sight
  // from -84 on, which leaves a pause before the next pass.
  out.band_start = (bar_left + f) - (f + 2 * out.band_width) * static_cast<float>(phase);
  return out;
}

std::string self_update_line(const AppState& state) {
  if (!state.self_update_skipped) return {};
  return fill(tr(text_self_update_skipped, state.settings.language), *state.self_update_skipped);
}

// Works from the bottom up: the footer's height sets its top, the facts stand on the footer, and
// the top area takes what is left. The steps depend on each other in that order.
MainLayout main_layout(const AppState& state, Rect content) {
  const Language lang = state.settings.language;
  const float L = content.min.x, T = content.min.y, B = content.max.y;
  const float W = content.width();
  const float slot_w = std::min(W, kSlotWidth);
  MainLayout m;

  // Footer: as tall as its content needs, standing on the bottom of the content
  // area (its content does not fit the 74-point slot).
  const float inner_left = L + 16 + kFrameInset;
  const float inner_w = slot_w - (16 + kFrameInset) * 2;
  const float first_row = std::max(11.0f + 4 + 13, 18.0f);
  // A trial run at y = 0 just for the height, because the footer's top is not known until its rows
  // are counted. The real call below must use the same x and width so that it wraps alike.
  const StepCells probe = step_cells(ImVec2(inner_left, 0), inner_w, lang);
  // Paddings, first row, gap, bar, gap and steps. With first_row at 28, one row of steps gives 95
  // and two rows give 114.
  const float footer_h = std::max(kFooterSlot, (14 + kFrameInset) * 2 + first_row + 10 + 6 + 10 + probe.height);
  m.footer = Rect{ImVec2(L, B - footer_h), ImVec2(L + slot_w, B)};
  const float inner_top = m.footer.min.y + 14 + kFrameInset;
  m.status_top = inner_top + 11 + 4;
  m.bar = Rect{ImVec2(inner_left, inner_top + first_row + 10), ImVec2(inner_left + inner_w, inner_top + first_row + 16)};
  m.steps = step_cells(ImVec2(inner_left, m.bar.max.y + 10), inner_w, lang).cells;

  // Facts: 132 high, 18 above the footer.
  const float facts_bottom = std::min(B - kFooterSlot - kGap, m.footer.min.y - kGap);
  m.facts = Rect{ImVec2(L, facts_bottom - kFactsHeight), ImVec2(L + slot_w, facts_bottom)};
  m.facts_content = Rect{at(m.facts.min, 9, 9), at(m.facts.max, -9, -9)};
  // Half of the 34-point arrow button above the middle of the panel.
  const float arrow_top = centre(m.facts_content).y - 17;
  m.prev = Rect{ImVec2(m.facts_content.min.x, arrow_top), ImVec2(m.facts_content.min.x + 34, arrow_top + 34)};
  m.next = Rect{ImVec2(m.facts_content.max.x - 34, arrow_top), ImVec2(m.facts_content.max.x, arrow_top + 34)};

  // Top area, with a 140-point block in its middle.
  m.top = Rect{ImVec2(L, T), ImVec2(L + std::min(W, kTopWidth), std::max(m.facts.min.y - kGap, T + 120))};
  // The 140 is 66 for the brand, 22 of gap and the 52 of Play. A top area 297 high leaves 78.5
  // above the block; the result is rounded to 1/32 point and never drops below 18.
  const float space = std::round(std::max(18.0f, (m.top.height() - 140) * 0.5f) * 32.0f) / 32.0f;
  m.brand_top = T + space;
  m.row_top = m.brand_top + 66 + 22;
  m.row_height = std::max({kPlayH, kSecondaryH, kCardH});
  // Play, Verify and the cards differ in height, so they are all centred on this line instead of
  // sharing a top edge.
  const float cy = m.row_top + m.row_height * 0.5f;
  float x = L;
  m.play = Rect{ImVec2(x, cy - kPlayH * 0.5f), ImVec2(x + kPlayW, cy + kPlayH * 0.5f)};
  x += kPlayW + kRowSpacing;
  m.verify = Rect{ImVec2(x, cy - kSecondaryH * 0.5f), ImVec2(x + kVerifyW, cy + kSecondaryH * 0.5f)};
  x += kVerifyW + kRowSpacing;
  for (std::size_t i = 0; i < m.cards.size(); ++i) {
    // Cards pair with the server entries by index and are as wide as their text, so a change in
    // players or ping shifts the cards after it.
    const float w = card_width(state.server_status.cards[i], lang);
    m.cards[i] = Rect{ImVec2(x, cy - kCardH * 0.5f), ImVec2(x + w, cy + kCardH * 0.5f)};
    x += w + kRowSpacing;
  }
  m.error_top = m.row_top + m.row_height + 8;
  return m;
}

void draw_main_screen(AppState& state, window::Shell& shell, Rect content) {
  const MainLayout m = main_layout(state, content);
  const Language lang = state.settings.language;
  ImDrawList* dl = ImGui::GetWindowDrawList();

  ImFont* brand = font(Family::segoe_bold, 72);
  // The 72-point text is centred in a 66-point slot, so it starts 3 points above brand_top.
  draw_spaced_text(dl, brand, 72, ImVec2(m.top.min.x, m.brand_top + (66 - 72) * 0.5f), WHITE, tr(text_brand, lang), -2);

  draw_play(state, shell, m.play);
  // The button call must come first in the condition: it also draws the button, which would vanish
  // during a run if `busy` were tested before it.
  if (secondary_button("verify", tr(text_verify_files, lang), m.verify.min, m.verify.width()) && !state.busy)
    start_verification(state);
  for (std::size_t i = 0; i < m.cards.size(); ++i) draw_card(state.server_status.cards[i], lang, m.cards[i]);
  ImFont* f14 = font(Family::segoe, 14);
  // Runs down past each message shown, so the self-update line takes the first place when there is
  // no launch error.
  float line_top = m.error_top;
  if (state.launch_error) {
    draw_text(dl, f14, 14, ImVec2(m.top.min.x, line_top), ERROR_COLOUR, *state.launch_error, m.top.width());
    line_top += text_size(f14, 14, *state.launch_error, m.top.width()).y + 4;
  }
  if (state.self_update_skipped) {
    // One dim line; a longer reason ends in "…" and shows whole under the pointer.
    const std::string whole = self_update_line(state);
    std::string shown = whole;
    const bool elided = elide_to_width(f14, 14, shown, m.top.width());
    draw_text(dl, f14, 14, ImVec2(m.top.min.x, line_top), TEXT_DIM, shown);
    const float w = text_size(f14, 14, shown).x;
    // The hover area is made whether or not the text was shortened, but the full text pops up only
    // when something was cut off.
    if (hit_area("self_update_skipped", ImVec2(m.top.min.x, line_top), ImVec2(std::max(w, 1.0f), 14)).hovered && elided)
      hover_text(whole);
  }

  draw_facts(state, m);
  draw_footer(state, m);
}

}  // namespace kest
