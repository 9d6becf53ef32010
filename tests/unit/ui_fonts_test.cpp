// Fonts and theme: every size the screens draw is baked at the display scale, every
// text has its glyphs, a missing glyph falls back, and the atlas stays small.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <cmath>
#include <utility>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/assets.h"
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
  add(Family::segoe_bold, 28, {&text_settings, &text_brand});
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
                          &text_discord, &text_recommended, &text_not_found, &text_checking_updates,
                          &text_self_update_skipped},
      {LAUNCH_PRESETS[2].options, "Папка с игрой не найдена. Укажите её в Настройках.", "C:\\Users\\Łukasz\\Ĳ"});
  add(Family::segoe, 13, {&text_verify_files, &text_browse, &text_save, &text_back, &text_settings_subtitle,
                          &text_checking_updates, &text_verifying_files, &text_cancel, &text_update_cancelled,
                          &text_splash_status});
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

// A folder name in each script a player's path may hold.
struct Script {
  const char* name;
  const char* path;
};
const Script kScripts[] = {
    {"Ukrainian", "C:\\Ігри\\Ґанок Єви\\їжак"},
    {"Belarusian", "D:\\Гульні\\Ўладзімір"},
    {"Kazakh", "D:\\Ойындар\\Қаңғыру ұлы Өмір Үй һ"},
    {"Romanian", "C:\\Jocuri\\Școală Țară"},
    {"Turkish", "C:\\Oyunlar\\Doğu Işık ığ"},
    {"Polish", "C:\\Gry\\Łódź Żółć ąęśźćń"},
    {"Latin Extended-B", "C:\\Games\\ƀǅǈǋǝȘȚȸ"},
    {"Greek", "C:\\Παιχνίδια\\Ελληνικά ΩΨΣ άέήίόύώ"},
    {"Serbian and Macedonian", "C:\\Игре\\ЂЉЊЋЏ ЃЅЌ"},
    {"Cyrillic supplement", "C:\\Игры\\ԀԁԂԃԄԅԚԛԜԝ"},
    {"signs", "C:\\Games № 1\\€ ₽ ₴ ₸ ₺ ™ ℃ ← ↑ ↓ ≤ ≠ ≈ ∞ − ‰ ′ ″"},
};

// The sizes that draw fields, paths and error lines.
constexpr float kNameSizes[] = {11, 13, 14};

TEST_P(Fonts, EveryScriptOfANameHasItsGlyphs) {
  for (const float size : kNameSizes) {
    ImFont* f = font(Family::segoe, size);
    for (const Script& script : kScripts) {
      const std::string_view text = script.path;
      for (const char* s = text.data(), *end = text.data() + text.size(); s < end;) {
        unsigned int c = 0;
        s += ImTextCharFromUtf8(&c, s, end);
        EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << script.name << ": U+" << std::hex << c << " at size " << std::dec << size;
      }
    }
  }
}

// Letters taken from the fallback face stand as tall as the regular face's, on
// the same baseline: each letter of Latin Extended-B that Open Sans lacks against
// the Latin letter it is made from. Taken at its own nominal size, the fallback
// face would be a sixth larger (two pixels or more over these four letters).
TEST_P(Fonts, FallbackLettersMatchTheRegularSize) {
  const std::pair<ImWchar, ImWchar> pairs[] = {{'E', 0x018E}, {'e', 0x01DD}, {'B', 0x0181}, {'O', 0x0186}};
  for (const float size : kNameSizes) {
    ImFont* f = font(Family::segoe, size);
    float difference = 0;
    for (const auto& [latin, extended] : pairs) {
      const ImFontGlyph* a = f->FindGlyphNoFallback(latin);
      const ImFontGlyph* b = f->FindGlyphNoFallback(extended);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      difference += std::fabs((b->Y1 - b->Y0) - (a->Y1 - a->Y0));
      EXPECT_FLOAT_EQ(b->Y1, a->Y1) << "U+" << std::hex << extended << " at size " << std::dec << size;
    }
    EXPECT_LE(difference, 1.0f) << size;
  }
}

TEST_P(Fonts, TheAtlasStaysSmall) {
  const float scale = GetParam();
  // Measured: about 0.59 M pixels at 100 % (2.3 MB as RGBA), 0.44 M before the
  // scripts of names other than Russian and Polish were baked.
  EXPECT_LE(width_, 2048);
  EXPECT_LE(static_cast<double>(width_) * height_, 600000.0 * scale * scale);
  // Each font's lookup tables span up to its highest character: nothing beyond
  // the arrows and signs the texts use.
  for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    EXPECT_LE(f->IndexLookup.Size, 0x2265);
    EXPECT_LE(f->IndexAdvanceX.Size, 0x2265);
  }
}

TEST_P(Fonts, TheFacesAreReadWhereTheyAreEmbedded) {
  // Every size reads its face from the executable: no copy per size (megabytes
  // while the atlas is built), and clearing the atlas frees none of it.
  const std::span<const unsigned char> faces[] = {embedded_asset("OpenSans-Regular.ttf"),
                                                  embedded_asset("OpenSans-Bold.ttf"), embedded_asset(FALLBACK_FACE)};
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_FALSE(atlas->ConfigData.empty());
  for (const ImFontConfig& cfg : atlas->ConfigData) {
    const bool embedded = std::any_of(std::begin(faces), std::end(faces), [&](std::span<const unsigned char> face) {
      return !face.empty() && cfg.FontData == face.data() && cfg.FontDataSize == static_cast<int>(face.size());
    });
    EXPECT_TRUE(embedded) << cfg.Name;
    EXPECT_FALSE(cfg.FontDataOwnedByAtlas) << cfg.Name;
  }
  // Built again at another scale after the build input went, as when the window
  // moves to another monitor (the sanitisers watch the frees).
  atlas->ClearInputData();
  install_fonts_and_theme(GetParam() * 2);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas->GetTexDataAsAlpha8(&pixels, &w, &h);
  EXPECT_NE(pixels, nullptr);
  EXPECT_NE(font(Family::segoe, 14)->FindGlyphNoFallback(u'Ж'), nullptr);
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

// A face of the given vertical metrics: the table directory with "head" and
// "hhea", as the toolkit and em_size_ratio read them.
std::vector<unsigned char> face(int units_per_em, int ascender, int descender) {
  std::vector<unsigned char> ttf(12 + 2 * 16 + 54 + 36, 0);
  auto put16 = [&](std::size_t at, int v) {
    ttf[at] = static_cast<unsigned char>((v >> 8) & 0xFF);
    ttf[at + 1] = static_cast<unsigned char>(v & 0xFF);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) ttf[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  put32(0, 0x00010000);
  put16(4, 2);
  const std::size_t head = 12 + 32, hhea = head + 54;
  std::copy_n("head", 4, ttf.begin() + 12);
  put32(12 + 8, static_cast<std::uint32_t>(head));
  std::copy_n("hhea", 4, ttf.begin() + 28);
  put32(28 + 8, static_cast<std::uint32_t>(hhea));
  put16(head + 18, units_per_em);
  put16(hhea + 4, ascender);
  put16(hhea + 6, descender);
  return ttf;
}

TEST(EmSizeRatio, MatchesTheEmOfTwoFaces) {
  struct Case {
    std::vector<unsigned char> a, b;
    float ratio;
  };
  const std::vector<unsigned char> truncated(20, 0);
  const Case cases[] = {
      {face(2048, 2189, -600), face(2048, 2189, -600), 1.0f},
      // Open Sans against DejaVu Sans: DejaVu's em is a larger part of its height.
      {face(2048, 2189, -600), face(2048, 1901, -483), 2384.0f / 2789.0f},
      {face(1000, 800, -200), face(2000, 1600, -400), 1.0f},  // another unit size, same shape
      {face(1000, 700, -300), face(1000, 1000, -500), 1.5f},
      {face(0, 700, -300), face(1000, 1000, -500), 1.0f},     // unreadable: as given
      {face(1000, 700, -300), truncated, 1.0f},
      {face(1000, 700, -300), {}, 1.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(em_size_ratio(c.a, c.b), c.ratio, 1e-5);
}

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
