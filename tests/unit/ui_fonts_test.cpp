// Fonts and theme: every size the screens draw is baked at the display scale, every
// text has its glyphs, a missing glyph falls back, and the atlas stays small.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/fonts.h"
#include "app/launch_options.h"
#include "app/texts.h"
#include "app/theme.h"
#include "app/window.h"

namespace kest {
namespace {

class Fonts : public ::testing::TestWithParam<float> {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    install_fonts_and_theme(GetParam());
    unsigned char* pixels = nullptr;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width_, &height_);
    ASSERT_NE(pixels, nullptr);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  ImGuiContext* context_ = nullptr;
  int width_ = 0, height_ = 0;
};

std::vector<std::string_view> both(const Text& t) { return {t.ru, t.en}; }

// Which texts each baked font draws.
struct Use {
  Family family;
  float size;
  std::vector<std::string_view> texts;
};

std::vector<Use> uses() {
  std::vector<Use> u;
  auto add = [&](Family f, float size, std::initializer_list<const Text*> texts, std::vector<std::string_view> extra = {}) {
    Use use{f, size, std::move(extra)};
    for (const Text* t : texts)
      for (auto s : both(*t)) use.texts.push_back(s);
    u.push_back(std::move(use));
  };
  add(Family::segoe_bold, 72, {&text_brand});
  add(Family::segoe_bold, 28, {&text_settings});
  add(Family::segoe_bold, 16, {&text_play, &text_updating});
  add(Family::segoe_bold, 14, {&text_facts[0], &text_facts[1], &text_facts[2], &text_facts[3], &text_facts[4],
                               &text_facts[5], &text_facts[6], &text_facts[7]}, {"127.0.0.1"});
  add(Family::segoe_bold, 13, {&text_no_players}, {"MAIN", "COMBAT", "0123456789"});
  add(Family::segoe_bold, 12, {&text_ping}, {"0123456789"});
  add(Family::segoe_bold, 11, {&text_fact_header, &text_stage_0, &text_stage_1, &text_stage_2, &text_stage_3,
                               &text_stage_ready}, {"0123456789"});
  add(Family::segoe, 18, {&text_percent, &text_prev, &text_next}, {"0123456789"});
  add(Family::segoe, 15, {&text_close, &text_minimise});
  add(Family::segoe, 14, {&text_auto_detect_hint, &text_optional, &text_shop, &text_settings, &text_telegram, &text_vk,
                          &text_discord, &text_recommended, &text_not_found, &text_checking_updates},
      {LAUNCH_PRESETS[2].options, "Папка с игрой не найдена. Укажите её в Настройках.", "C:\\Users\\Łukasz\\Ĳ"});
  add(Family::segoe, 13, {&text_verify_files, &text_browse, &text_save, &text_back, &text_settings_subtitle,
                          &text_checking_updates, &text_verifying_files});
  add(Family::segoe, 12, {&text_language_caption, &text_download_from, &text_game_folder, &text_launch_options,
                          &text_lang_ru, &text_lang_en, &text_mirror_ru, &text_mirror_nl, &text_preset_1,
                          &text_preset_2, &text_preset_3, &text_clear, &text_guide_header, &text_full_list_header});
  add(Family::segoe, 11, {&text_stage_0, &text_stage_1, &text_stage_2, &text_stage_3, &text_stage_ready,
                          &text_mirror_note, &text_auto_detected, &text_ram_low, &text_ram_mid, &text_ram_high,
                          &text_ram_unknown, &text_guide_text, &text_full_list_text});
  return u;
}

TEST_P(Fonts, EverySizeIsBakedAtTheDisplayScale) {
  const float scale = GetParam();
  for (const Use& use : uses()) {
    ImFont* f = font(use.family, use.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, use.size * scale) << use.size;
  }
  EXPECT_EQ(font_misses(), 0u);
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.0f / scale);
  EXPECT_EQ(ImGui::GetIO().FontDefault, font(Family::segoe, 14));
  EXPECT_NE(font(Family::segoe, 14), font(Family::segoe_bold, 14));
  // Text styles.
  EXPECT_EQ(style_font(TextStyle::heading), font(Family::segoe_bold, 28));
  EXPECT_EQ(style_font(TextStyle::small), font(Family::segoe, 12));
  EXPECT_EQ(style_font(TextStyle::monospace), font(Family::segoe, 13));
  EXPECT_EQ(font_misses(), 0u);
  // A size nobody bakes is served by the nearest and counted.
  EXPECT_EQ(font(Family::segoe, 40), font(Family::segoe, 18));
  EXPECT_EQ(font_misses(), 1u);
}

TEST_P(Fonts, EveryDrawnTextHasItsOwnGlyphs) {
  for (const Use& use : uses()) {
    ImFont* f = font(use.family, use.size);
    for (std::string_view text : use.texts) {
      for (const char* s = text.data(), *end = text.data() + text.size(); s < end;) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, s, end);
        s += n;
        if (c == '\n') continue;
        EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << "U+" << std::hex << c << " at size " << std::dec << use.size << " in \"" << text << "\"";
      }
    }
  }
}

TEST_P(Fonts, AGlyphMissingFromBothFacesUsesTheFallback) {
  for (ImFont* f : {font(Family::segoe, 14), font(Family::segoe_bold, 14)}) {
    EXPECT_EQ(f->FindGlyphNoFallback(0x4E00), nullptr);
    const ImFontGlyph* g = f->FindGlyph(0x4E00);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g, f->FallbackGlyph);
    EXPECT_EQ(f->FallbackChar, '?');
  }
}

TEST_P(Fonts, TheDrawnArrowHasInk) {
  // Neither face has U+2192; the facts draw it from the atlas.
  ImFont* f = font(Family::segoe_bold, 14);
  const ImFontGlyph* g = f->FindGlyphNoFallback(0x2192);
  ASSERT_NE(g, nullptr);
  EXPECT_GT(g->AdvanceX, 0);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  int ink = 0;
  const int x0 = static_cast<int>(g->U0 * w), x1 = static_cast<int>(g->U1 * w);
  const int y0 = static_cast<int>(g->V0 * h), y1 = static_cast<int>(g->V1 * h);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) ink += pixels[y * w + x] > 128;
  EXPECT_GT(ink, (x1 - x0) * (y1 - y0) / 5);
}

TEST_P(Fonts, TheAtlasStaysSmall) {
  const float scale = GetParam();
  // Measured: about 0.4 M pixels at 100 % (2.2 MB as RGBA).
  EXPECT_LE(width_, 2048);
  EXPECT_LE(static_cast<double>(width_) * height_, 600000.0 * scale * scale);
  // Each font's lookup tables span up to its highest character: nothing beyond
  // the arrows and signs the texts use.
  for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    EXPECT_LE(f->IndexLookup.Size, 0x2265);
    EXPECT_LE(f->IndexAdvanceX.Size, 0x2265);
  }
}

TEST_P(Fonts, ElidingKeepsWholeCharacters) {
  ImFont* f = font(Family::segoe, 13);
  std::string shortText = "Проверка";
  EXPECT_FALSE(elide_to_width(f, 13, shortText, 500));
  EXPECT_EQ(shortText, "Проверка");
  std::string longText = "Не удалось сохранить /очень/длинный/путь/к/файлу/config.json: Отказано в доступе";
  EXPECT_TRUE(elide_to_width(f, 13, longText, 120));
  EXPECT_LE(text_size(f, 13, longText).x, 120);
  EXPECT_TRUE(longText.ends_with("…"));
  EXPECT_TRUE(longText.starts_with("Не удалось"));
  // Still valid UTF-8: every character decodes to a glyph of the face.
  for (const char* s = longText.data(), *end = longText.data() + longText.size(); s < end;) {
    unsigned int c = 0;
    s += ImTextCharFromUtf8(&c, s, end);
    EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, Fonts, ::testing::Values(1.0f, 1.5f));

TEST(Theme, SpacingColoursAndClearColour) {
  ImGuiStyle style;
  apply_theme(style);
  EXPECT_EQ(style.ItemSpacing.x, 10);
  EXPECT_EQ(style.ItemSpacing.y, 8);
  EXPECT_EQ(style.FramePadding.x, 12);
  EXPECT_EQ(style.FramePadding.y, 6);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]), TEXT_COLOUR);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), PANEL_FILL);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextDisabled]), TEXT_MUTED);
  const auto c = clear_color();
  EXPECT_EQ(c[0] * 255, 8.0f);
  EXPECT_EQ(c[1] * 255, 8.0f);
  EXPECT_EQ(c[2] * 255, 8.0f);
  EXPECT_NEAR(c[3] * 255, 180.0f, 1e-3);
}

}  // namespace
}  // namespace kest
