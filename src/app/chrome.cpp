/*
 * Paints the launcher's frame in immediate mode: each call lays its parts out from the panel
 * rectangle, tests the pointer and acts on a click in the same pass. Title strip clicks and drags
 * go to the shell, while sidebar clicks open a link or set state.screen. The slides shown follow
 * from the elapsed time alone, so no fade progress is stored between frames. Draw lists paint in
 * call order, so within one window draw_background has to come before the other two, or its
 * pictures would cover them.
 */
#include "app/chrome.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "app/fonts.h"
#include "app/slideshow.h"
#include "app/texts.h"
#include "app/theme.h"
#include "app/window.h"
#include "deploy_config.h"
#include "window/window_shell.h"

namespace kest {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

ImVec2 at(ImVec2 p, float dx, float dy) { return ImVec2(p.x + dx, p.y + dy); }

// A 38 x 38 cell centred on `centre` with a picture drawn 16 x 16; raised by one
// point and backed by a pill while hovered. True when clicked.
bool icon_button(const char* id, ImTextureID texture, ImVec2 centre, std::string_view hover) {
  // The hit area stays put while the pill and picture rise. If it rose too, a pointer on the
  // bottom edge would lose the hover, the cell would drop back, and the button would flicker.
  const Hit hit = hit_area(id, at(centre, -19, -19), ImVec2(38, 38));
  const float dy = hit.hovered ? -1.0f : 0.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hit.hovered) add_pill(dl, at(centre, -19, -19 + dy), at(centre, 19, 19 + dy), LINE_SOFT);
  // Without a texture the cell stays empty but still shows its hover text and takes clicks.
  if (texture != nullptr) dl->AddImage(texture, at(centre, -8, -8 + dy), at(centre, 8, 8 + dy));
  if (hit.hovered) hover_text(hover);
  return hit.clicked;
}

// A window button: a 30 x 26 cell with a glyph at size 15.
bool window_button(const char* id, ImVec2 min, std::string_view glyph, ImU32 hover_fill) {
  const ImVec2 size(30, 26);
  const Hit hit = hit_area(id, min, size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hit.hovered) dl->AddRectFilled(min, at(min, size.x, size.y), hover_fill, 8.0f);
  ImFont* f = font(Family::segoe, 15);
  const ImVec2 ts = text_size(f, 15, glyph);
  draw_text(dl, f, 15, at(min, (size.x - ts.x) * 0.5f, (size.y - ts.y) * 0.5f), hit.hovered ? WHITE : TEXT_MUTED,
            glyph);
  return hit.clicked;
}

void open(const std::string& link) {
  // Failures are ignored: nothing to show.
  if (window_system().open_link) window_system().open_link(link);
}

}  // namespace

bool background_covers_panel(const AppState& state) {
  // Has to pick the slot just as draw_background picks its first slide, the one painted at alpha
  // 255.
  return state.slides[slideshow(elapsed_seconds(state)).current % state.slides.size()] != nullptr;
}

void draw_background(const AppState& state, Rect panel) {
  const SlideshowState show = slideshow(elapsed_seconds(state));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  auto slide = [&](std::size_t index, int alpha) {
    const ImTextureID texture = state.slides[index % state.slides.size()];
    if (texture == nullptr || alpha <= 0) return;
    // The tint scales each colour channel to 107/255, about 42 %, so the pictures are darkened
    // without a separate overlay.
    dl->AddImage(texture, panel.min, panel.max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32(107, 107, 107, alpha));
  };
  slide(show.current, 255);
  // Only the upper slide fades: at blend 0.5 it gets alpha 127 over the opaque current one. If its
  // texture is not loaded, the current slide simply stays.
  if (show.blend > 0.001) slide(show.next, std::clamp(static_cast<int>(show.blend * 255.0), 0, 255));
}

void draw_title_strip(window::Shell& shell, Rect panel, Language language) {
  const float L = panel.min.x, T = panel.min.y, R = panel.max.x;
  // The zone ends at R - 80, six points short of the minimise button, which starts at R - 74, so a
  // press on a button is not taken as a drag.
  const Hit drag = hit_area("drag", ImVec2(L, T), ImVec2(R - 80 - L, TITLE_STRIP_HEIGHT));
  // The shell moves the window from the moment the pointer starts dragging until
  // the button is released; it is told once per press.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // The flag lives in the ImGui window's storage because this function keeps nothing between
  // frames; it is cleared as soon as the zone is no longer held.
  const ImGuiID sent = ImGui::GetID("drag_started");
  if (!drag.active) {
    memory->SetBool(sent, false);
  } else if (ImGui::IsMouseDragging(ImGuiMouseButton_Left, 1.0f) && !memory->GetBool(sent)) {
    memory->SetBool(sent, true);
    shell.begin_window_drag();
  }

  const float top = T + (TITLE_STRIP_HEIGHT - 26) * 0.5f;
  const float close_x = R - 10 - 30;
  const float minimise_x = close_x - 4 - 30;
  if (window_button("close", ImVec2(close_x, top), tr(text_close, language), CLOSE_HOVER)) shell.close();
  if (window_button("minimise", ImVec2(minimise_x, top), tr(text_minimise, language), MINIMISE_HOVER))
    shell.minimize();
}

void draw_sidebar(AppState& state, Rect panel) {
  const float L = panel.min.x, T = panel.min.y, B = panel.max.y;
  const float cx = L + SIDEBAR_WIDTH * 0.5f, my = (T + B) * 0.5f;
  const Language lang = state.settings.language;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(L, T), ImVec2(L + SIDEBAR_WIDTH, B), SIDEBAR_FILL);

  // Logo: back to the main screen.
  const ImVec2 logo_min(cx - 21, T + 44);
  const Hit logo = hit_area("logo", logo_min, ImVec2(42, 42));
  if (state.logo != nullptr) dl->AddImage(state.logo, logo_min, at(logo_min, 42, 42));
  if (logo.clicked) state.screen = Screen::Main;

  if (icon_button("shop", state.shop_icon, ImVec2(cx, my - 78), tr(text_shop, lang))) open(shop_link(state.settings));

  // The capsule is 142 high: three 38-point cells, two gaps of 6 and a margin of 8 at both ends.
  // That puts the icon centres 27, 71 and 115 below its top.
  const float capsule_top = my + 20 - 71;
  add_pill(dl, ImVec2(cx - 25, capsule_top), ImVec2(cx + 25, my + 20 + 71), FILL_FAINT, LINE_SOFT);
  if (icon_button("telegram", state.telegram_icon, ImVec2(cx, capsule_top + 8 + 19), tr(text_telegram, lang)))
    open(state.settings.telegram);
  if (icon_button("vk", state.vk_icon, ImVec2(cx, capsule_top + 52 + 19), tr(text_vk, lang)))
    open(state.settings.vk);
  if (icon_button("discord", state.discord_icon, ImVec2(cx, capsule_top + 96 + 19), tr(text_discord, lang)))
    open(state.settings.discord);

  // Gear: to the settings screen.
  const ImVec2 gear_min(cx - 19, B - 54);
  const Hit gear = hit_area("gear", gear_min, ImVec2(38, 38));
  const float dy = gear.hovered ? -1.0f : 0.0f;
  // Read after the logo's click and before the gear's own, so a click on the logo dims the gear in
  // this frame, while a click on the gear whitens it in the next.
  const bool on_settings = state.screen == Screen::Settings;
  if (gear.hovered || on_settings) add_pill(dl, at(gear_min, 0, dy), at(gear_min, 38, 38 + dy), LINE_SOFT);
  add_gear(dl, at(gear_min, 19, 19 + dy), on_settings ? WHITE : TEXT_MUTED);
  if (gear.hovered) hover_text(tr(text_settings, lang));
  if (gear.clicked) state.screen = Screen::Settings;
}

double elapsed_seconds(const AppState& state) {
  const Clock::time_point now = state.services.now ? state.services.now() : Clock::now();
  // The clamp matters when started_at lies ahead of the clock: two seconds ahead gives 0, not -2.
  return std::max(0.0, std::chrono::duration<double>(now - state.started_at).count());
}

float gear_outer_radius(float angle) {
  float x = angle / kTwoPi * 8.0f;
  // Taking the floor away, rather than truncating, keeps x in one tooth's period for negative
  // angles too; add_gear starts at minus a quarter turn.
  x -= std::floor(x);
  const float d = std::fabs(x - 0.5f);
  if (d < 0.099f) return 8.64f;
  // The flank falls linearly by 2.7: halfway down, at d = 0.1395, the radius is 8.64 - 1.35 =
  // 7.29.
  if (d < 0.18f) return 8.64f - (d - 0.099f) / 0.081f * 2.7f;
  return 5.94f;
}

void add_gear(ImDrawList* dl, ImVec2 centre, ImU32 colour) {
  // A multiple of the eight teeth: each gets ten segments sampled at the same places, so all teeth
  // look alike.
  constexpr int kSegments = 80;
  constexpr float kInner = 2.88f;
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  auto point = [&](float a, float r) { return ImVec2(centre.x + r * std::cos(a), centre.y + r * std::sin(a)); };
  // PrimVtx writes one index and one vertex, so six calls per segment need 480 of each. The
  // reserved counts must change together with the calls in the loop.
  dl->PrimReserve(kSegments * 6, kSegments * 6);
  for (int i = 0; i < kSegments; ++i) {
    const float a0 = static_cast<float>(i) / kSegments * kTwoPi - kTwoPi / 4;
    const float a1 = static_cast<float>(i + 1) / kSegments * kTwoPi - kTwoPi / 4;
    const ImVec2 inner0 = point(a0, kInner), inner1 = point(a1, kInner);
    const ImVec2 outer0 = point(a0, gear_outer_radius(a0)), outer1 = point(a1, gear_outer_radius(a1));
    dl->PrimVtx(inner0, uv, colour);
    dl->PrimVtx(inner1, uv, colour);
    dl->PrimVtx(outer1, uv, colour);
    dl->PrimVtx(inner0, uv, colour);
    dl->PrimVtx(outer1, uv, colour);
    dl->PrimVtx(outer0, uv, colour);
  }
}

std::string shop_link(const LauncherSettings& settings) {
  return settings.shop.empty() ? std::string(deploy::SHOP_PAGE_URL) : settings.shop;
}

}  // namespace kest
