/*
 * Runs a small animated window until a caller-supplied test reports that the wait is over. The
 * factory installs fonts, prepares the logo texture and hands both callbacks to the app object. On
 * each update that object polls the test, opens one full-viewport ImGui window and passes the
 * elapsed time to the drawing code. The moving band is a pure function of that time, so no
 * animation state is stored.
 */
#include "app/splash.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/assets.h"
#include "app/fonts.h"
#include "app/texts.h"
#include "app/textures.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "app/window.h"
#include "platform/image.h"
#include "platform/process.h"
#include "window/window_shell.h"

namespace kest {

namespace {

// Seconds for one full pass of the band, including the parts where it lies outside the bar.
constexpr double kBandPeriod = 1.6;
constexpr float kBarWidth = 240;
constexpr float kLogoSize = 64;

class SplashApp final : public window::App {
 public:
  SplashApp(ImTextureID logo, Language language, std::function<bool()> finished,
            std::function<Clock::time_point()> now)
      : logo_(logo), language_(language), finished_(std::move(finished)), now_(std::move(now)), started_(now_()) {}

  // Closing is only requested here and the rest of the frame is still drawn, so the pushes, Begin,
  // End and pops below stay balanced on the last call too.
  void update(window::Shell& shell) override {
    if (finished_()) shell.close();
    // Asks for the next frame about 16 ms ahead, so that the band moves and the finished test is
    // polled even without input.
    shell.request_repaint_after(std::chrono::milliseconds(16));  // the bar moves
    // The style is applied again on each of the first 12 updates, on top of the call made in the
    // factory; after that the counter stops it.
    if (style_frames_ < 12) {
      window::apply_window_style(SPLASH_TITLE);
      ++style_frames_;
    }
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(PANEL_FILL));
    ImGui::Begin("##splash", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav);
    draw_splash(logo_, language_, std::chrono::duration<double>(now_() - started_).count());
    ImGui::End();
    ImGui::PopStyleColor();
    // The count must match the three style variables pushed above.
    ImGui::PopStyleVar(3);
  }

  std::array<float, 4> clear_color() const override { return theme_clear_color(); }

  // Uses the same splash font set as the factory, so a scale change keeps the fonts that
  // draw_splash asks for.
  void rescale(float scale) override { install_fonts_and_theme(scale, FontSet::splash); }

 private:
  ImTextureID logo_;
  Language language_;
  std::function<bool()> finished_;
  std::function<Clock::time_point()> now_;
  // Must stay declared after now_: members are initialised in declaration order, and this one is
  // set by calling now_.
  Clock::time_point started_;
  int style_frames_ = 0;
};

}  // namespace

// The band is 30% of the bar and travels the bar's width plus its own, so it starts and ends fully
// outside. With left 0 and width 240 the band is 72 wide; at 0.8 s the phase is 0.5 and x0 = -72 +
// 312 * 0.5 = 84, x1 = 156. Negative times count as 0.
SplashBand splash_band(float left, float width, double seconds) {
  const float band = width * 0.3f;
  const double phase = std::fmod(std::max(0.0, seconds), kBandPeriod) / kBandPeriod;
  const float x0 = left - band + (width + band) * static_cast<float>(phase);
  return {x0, x0 + band};
}

void draw_splash(ImTextureID logo, Language language, double seconds) {
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const float cx = pos.x + size.x * 0.5f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), LINE_SOFT, 0.0f, 0, 1.0f);

  float y = pos.y + 30;
  // Without a logo its space is still reserved below, so the name and the bar keep their places.
  if (logo != nullptr)
    dl->AddImage(logo, snap_to_pixel(ImVec2(cx - kLogoSize * 0.5f, y)),
                 snap_to_pixel(ImVec2(cx + kLogoSize * 0.5f, y + kLogoSize)));
  y += kLogoSize + 16;

  ImFont* brand = font(Family::segoe_bold, 28);
  const std::string_view name = tr(text_brand, language);
  const float spacing = -0.8f;
  draw_spaced_text(dl, brand, 28, ImVec2(cx - spaced_text_width(brand, 28, name, spacing) * 0.5f, y), WHITE, name,
                   spacing);
  y += 28 + 14;

  ImFont* f13 = font(Family::segoe, 13);
  const std::string_view status = tr(text_splash_status, language);
  draw_text(dl, f13, 13, ImVec2(cx - text_size(f13, 13, status).x * 0.5f, y), TEXT_MUTED, status);
  y += 13 + 18;

  // Indeterminate bar: the progress track with a band that keeps moving across it.
  const ImVec2 a(cx - kBarWidth * 0.5f, y), b(cx + kBarWidth * 0.5f, y + 6);
  add_pill(dl, a, b, LINE_SOFT);
  const SplashBand band = splash_band(a.x, kBarWidth, seconds);
  const float x0 = std::max(band.x0, a.x), x1 = std::min(band.x1, b.x);
  // Skips the band while half a point or less of it overlaps the bar, as at the start of each
  // pass.
  if (x1 - x0 > 0.5f) {
    dl->PushClipRect(a, b, true);
    // Drawn with its unclipped ends, so the rounded caps keep their shape and the clip rectangle
    // cuts the band at the bar's edges.
    add_pill(dl, ImVec2(band.x0, a.y), ImVec2(band.x1, b.y), PROGRESS_FILL);
    dl->PopClipRect();
  }
}

std::unique_ptr<window::App> create_splash_app(window::Shell& shell, Language language,
                                                 std::function<bool()> finished,
                                                 std::function<Clock::time_point()> now) {
  install_fonts_and_theme(shell.content_scale(), FontSet::splash);
  window::apply_window_style(SPLASH_TITLE);
  // The logo at the pixels it is drawn with (no mipmaps: a 500-pixel picture drawn
  // 64 points wide would shimmer, and is a larger upload).
  ImTextureID logo = nullptr;
  auto decoded = decode_texture("logo", embedded_asset("logo.png"));
  // decode_texture yields either an image or an error text; on an error the text goes to stderr
  // and the splash runs with a null logo.
  if (auto* image = std::get_if<platform::Image>(&decoded)) {
    // Points times scale gives pixels: at a scale of 1.5 the 64-point logo is shrunk to 96.
    const int pixels = static_cast<int>(std::lround(kLogoSize * shell.content_scale()));
    platform::Image small = platform::shrink_image(*image, pixels);
    // An empty shrink result falls back to the full-size picture.
    logo = shell.create_texture(small.rgba.empty() ? *image : small);
  } else {
    platform::write_stderr(std::get<std::string>(decoded));
  }
  return std::make_unique<SplashApp>(logo, language, std::move(finished), std::move(now));
}

}  // namespace kest
