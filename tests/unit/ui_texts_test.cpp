// The text table: language choice, templates, stage names, facts, trimming.
#include <gtest/gtest.h>

#include <set>

#include "app/texts.h"
#include "common/white_space.h"
#include "core/settings.h"

namespace kest {
namespace {

// Pins the launcher's user-visible strings to literal values, so a change of wording in the text
// table has to be made here as well. Most checks go through tr, which picks one language's column
// of a Text entry; its result is compared directly or passed to fill, which puts in the argument.
// Stage names, facts and white-space trimming are checked through their own functions. The tests
// share no state and can run in any order.
TEST(UiTexts, LanguagePicksTheColumn) {
  EXPECT_EQ(tr(text_play, Language::ru), "Играть");
  EXPECT_EQ(tr(text_play, Language::en), "Play");
  EXPECT_EQ(tr(text_updating, Language::en), "Updating...");
  EXPECT_EQ(tr(text_settings, Language::ru), "Настройки");
  // Texts that are the same in both languages.
  EXPECT_EQ(tr(text_brand, Language::en), tr(text_brand, Language::ru));
  // English is expected to show the Russian wording here, so translating that column alone fails
  // this line.
  EXPECT_EQ(tr(text_not_found, Language::en), "Не найден {}");
}

TEST(UiTexts, EveryEntryHasAUniqueKeyAndBothLanguages) {
  std::set<std::string_view> keys;
  for (const Text* t : all_texts()) {
    EXPECT_TRUE(keys.insert(t->key).second) << "duplicate key " << t->key;
    EXPECT_FALSE(t->ru.empty()) << t->key;
    EXPECT_FALSE(t->en.empty()) << t->key;
  }
  // The floor keeps the loop from passing on an empty or badly shortened list, where it would have
  // little or nothing to check.
  EXPECT_GE(keys.size(), 60u);
}

TEST(UiTexts, TemplatesTakeOneArgument) {
  EXPECT_EQ(fill(tr(text_percent, Language::en), "42"), "42%");
  EXPECT_EQ(fill(tr(text_fact_header, Language::ru), "8"), "Факт №8");
  EXPECT_EQ(fill(tr(text_fact_header, Language::en), "1"), "Fact #1");
  EXPECT_EQ(fill(tr(text_ping, Language::en), "61"), "· 61 ms");
  EXPECT_EQ(fill(tr(text_window_title, Language::ru), "1.2.5"), "KEST RUST — Launcher 1.2.5");
  EXPECT_EQ(fill("no placeholder", "x"), "no placeholder");
  // Only the first placeholder is replaced; a later one stays as literal braces.
  EXPECT_EQ(fill("{} and {}", "a"), "a and {}");
}

TEST(UiTexts, StageNamesCoverEveryValue) {
  struct Case {
    std::uint8_t stage;
    const char* ru;
    const char* en;
  };
  // Stages 0 to 3 have names of their own; 4, 5 and 255 probe the shared name for higher values,
  // up to the largest a uint8_t holds.
  const Case cases[] = {
      {0, "Проверка клиента", "Checking client"},     {1, "Загрузка обновления", "Downloading update"},
      {2, "Подготовка файлов", "Preparing files"},    {3, "Проверка файлов", "Verifying files"},
      {4, "Готово к запуску", "Ready to play"},       {5, "Готово к запуску", "Ready to play"},
      {255, "Готово к запуску", "Ready to play"},
  };
  for (const Case& c : cases) {
    // The cast makes a failure print a number, since a uint8_t streams as a character.
    EXPECT_EQ(stage_name(c.stage, Language::ru), c.ru) << int(c.stage);
    EXPECT_EQ(stage_name(c.stage, Language::en), c.en) << int(c.stage);
  }
}

TEST(UiTexts, FactsFillTheGameServerAddress) {
  // Taking the host from mirror_address leaves only the wording and the ports, 35000 and 35010,
  // fixed here.
  const std::string host = mirror_address(Mirror::ru);
  EXPECT_EQ(fact_text(5, Language::ru), "MAIN: F1 → connect " + host + ":35000");
  EXPECT_EQ(fact_text(6, Language::en), "COMBAT: F1 → connect " + host + ":35010");
  EXPECT_EQ(fact_text(0, Language::ru), "Вайпы каждую пятницу в 16:00 по МСК.");
  EXPECT_EQ(fact_text(7, Language::en), "Client tuned for both low-end and high-end PCs.");
  EXPECT_EQ(fact_text(8, Language::en), fact_text(0, Language::en));  // taken modulo 8
}

TEST(UiTexts, DashesAndQuotesAreTheExactCharacters) {
  // Escapes make visible which dash is meant, and the adjacent literals join into one string.
  EXPECT_EQ(tr(text_preset_2, Language::ru), "6\u2013" "8 ГБ");     // en dash
  EXPECT_EQ(tr(text_minimise, Language::ru), "\u2013");
  EXPECT_NE(tr(text_ram_mid, Language::ru).find("ОЗУ \u2014 рекомендуем \u00AB6\u2013" "8 ГБ\u00BB"),
            std::string_view::npos);
  EXPECT_NE(tr(text_ram_low, Language::en).find("RAM \u2014 prefer \u201C4 GB\u201D"), std::string_view::npos);
  EXPECT_NE(tr(text_guide_text, Language::ru).find("(лучше 256\u2013" "512)"), std::string_view::npos);
}

TEST(UiTexts, LongTextsHaveNoFinalLineFeedAndKeepBlankLines) {
  for (const Text* t : {&text_guide_text, &text_full_list_text})
    for (std::string_view s : {t->ru, t->en}) {
      EXPECT_NE(s.back(), '\n');
      EXPECT_NE(s.find("\n\n"), std::string_view::npos);
      // Two spaces in a row would show that source indentation or a careless join got into the
      // text.
      EXPECT_EQ(s.find("  "), std::string_view::npos);
    }
  EXPECT_TRUE(tr(text_guide_text, Language::en).starts_with("Options are passed to RustClient.exe"));
  EXPECT_TRUE(tr(text_full_list_text, Language::ru).ends_with("Ещё варианты — в интернете: «Rust launch options»."));
  // The line feeds on both sides require the bullet to fill a whole line.
  EXPECT_NE(tr(text_full_list_text, Language::en).find("\n• -exThreads=N\n"), std::string_view::npos);
}

TEST(UiTexts, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // U+00A0 takes two bytes in UTF-8 and U+3000 three, so trimming has to work on whole characters;
  // spaces between words stay.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t-nolog -high \r\n", "-nolog -high"},
      {"\u00A0C:\\Games\\Rust\u3000", "C:\\Games\\Rust"},
      {"\u2003 a b \u2009", "a b"},
      {"Папка ", "Папка"},
      {"x\u200B", "x\u200B"},  // zero-width space is not white space
      {"\xFF ", "\xFF"},       // a malformed byte is kept
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kest
