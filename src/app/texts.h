// Every text the window draws, in Russian and English. The language is read anew
// wherever a text is drawn, so a change shows on the next frame everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace kest {

// One entry of the table: a key and the two wordings. It holds only views, so the characters they
// point to must outlive it; the entries below all use string literals, which last for the whole
// run. The three members share one type and are filled by position, so an entry with Russian and
// English swapped still compiles and shows the wrong language.
struct Text {
  // In the entries below this repeats the constant's own name, or the array element for a fact,
  // such as "text_facts[5]". The compiler does not compare the two, so a renamed constant needs
  // its key changed by hand. The key plays no part in what tr returns.
  std::string_view key;
  // Dear ImGui takes text as UTF-8, where a Cyrillic letter needs two bytes: "Играть" has 6
  // letters but a size() of 12. Cutting or measuring a wording by size() therefore counts bytes,
  // and may split a letter.
  std::string_view ru;
  // Where a text takes an argument, this wording and the Russian one each carry one "{}". Keep
  // that so: the caller passes the same argument whichever language is chosen, and a wording
  // without the marker has no place for it.
  std::string_view en;
};

// The text for the language: English for `en`, Russian otherwise.
constexpr std::string_view tr(const Text& text, Language language) {
  // The result views the entry's own literal, so it stays valid for good but does not follow a
  // later change of language. tr(text_play, Language::en) gives "Play"; a caller that stored it
  // would go on drawing "Play" after a switch to Russian.
  return language == Language::en ? text.en : text.ru;
}

// Replaces the first "{}" of a template with the argument.
std::string fill(std::string_view text_template, std::string_view argument);

// With inline constexpr each entry is one object for the whole program, however many source files
// include this header, so pointers to entries can be compared across them. The brand reads the
// same in both languages but is still a Text, so it is drawn the same way as the others.
inline constexpr Text text_brand{"text_brand", "KEST RUST", "KEST RUST"};
// A template for fill: the argument "7" gives "KEST RUST — Launcher 7". Drawn straight from tr, it
// would show the braces.
inline constexpr Text text_window_title{"text_window_title", "KEST RUST — Launcher {}", "KEST RUST — Launcher {}"};
inline constexpr Text text_play{"text_play", "Играть", "Play"};
inline constexpr Text text_updating{"text_updating", "Обновление...", "Updating..."};
inline constexpr Text text_verify_files{"text_verify_files", "Проверить файлы", "Verify files"};
inline constexpr Text text_checking_updates{"text_checking_updates", "Проверка обновлений...", "Checking for updates..."};
inline constexpr Text text_verifying_files{"text_verifying_files", "Проверка файлов...", "Verifying files..."};
// The digit in the name is the stage value that selects the text in stage_name: 0 here, 3 for
// text_stage_3. A value of 4 already falls to text_stage_ready, so a further stage needs both a
// new text and a new case there.
inline constexpr Text text_stage_0{"text_stage_0", "Проверка клиента", "Checking client"};
inline constexpr Text text_stage_1{"text_stage_1", "Загрузка обновления", "Downloading update"};
inline constexpr Text text_stage_2{"text_stage_2", "Подготовка файлов", "Preparing files"};
// Differs from text_verifying_files only in lacking the three dots, in both languages. They are
// separate entries, so a new wording has to be put into both.
inline constexpr Text text_stage_3{"text_stage_3", "Проверка файлов", "Verifying files"};
inline constexpr Text text_stage_ready{"text_stage_ready", "Готово к запуску", "Ready to play"};
// The argument "42" gives "42%". The marker is replaced as plain text, not read as a printf
// format, so the percent sign stands single; doubling it would show two.
inline constexpr Text text_percent{"text_percent", "{}%", "{}%"};
// The argument is the number already turned into text, since fill takes a string view: "3" gives
// "Fact #3".
inline constexpr Text text_fact_header{"text_fact_header", "Факт №{}", "Fact #{}"};
// The leading dot belongs to the text and sets it apart from whatever is drawn before it: "42"
// gives "· 42 ms". The unit stays in Latin letters in both languages.
inline constexpr Text text_ping{"text_ping", "· {} ms", "· {} ms"};
inline constexpr Text text_no_players{"text_no_players", "—", "—"};
// The arrows are characters rather than pictures, so the font that draws them must contain these
// glyphs. The same goes for the signs of text_close and text_minimise.
inline constexpr Text text_prev{"text_prev", "‹", "‹"};
inline constexpr Text text_next{"text_next", "›", "›"};
inline constexpr Text text_shop{"text_shop", "Магазин", "Shop"};
inline constexpr Text text_settings{"text_settings", "Настройки", "Settings"};
inline constexpr Text text_telegram{"text_telegram", "Telegram", "Telegram"};
inline constexpr Text text_vk{"text_vk", "VK", "VK"};
inline constexpr Text text_discord{"text_discord", "Discord", "Discord"};
// This is the multiplication sign, not the letter x; typing the letter instead would look almost
// right in an editor and different on screen.
inline constexpr Text text_close{"text_close", "×", "×"};
// An en dash, longer than a hyphen and shorter than the em dash of text_no_players.
inline constexpr Text text_minimise{"text_minimise", "–", "–"};
inline constexpr Text text_settings_subtitle{"text_settings_subtitle", "Папка клиента и параметры запуска",
                                             "Game folder and launch options"};
inline constexpr Text text_language_caption{"text_language_caption", "Язык", "Language"};
// The language codes are the same in both languages, so someone who ended up in a language they
// cannot read still finds their own.
inline constexpr Text text_lang_ru{"text_lang_ru", "RU", "RU"};
inline constexpr Text text_lang_en{"text_lang_en", "EN", "EN"};
inline constexpr Text text_download_from{"text_download_from", "Откуда качать", "Download from"};
inline constexpr Text text_mirror_ru{"text_mirror_ru", "Россия", "Russia"};
inline constexpr Text text_mirror_nl{"text_mirror_nl", "Нидерланды", "Netherlands"};
// The note speaks of "the other one", which reads correctly only with exactly two servers to
// choose from, as the two names above offer. It also promises a fallback to the user, so it has to
// change together with the download behaviour it describes.
inline constexpr Text text_mirror_note{"text_mirror_note",
                                       "Если выбранный сервер не ответит, лаунчер сам попробует второй.",
                                       "If the selected server does not answer, the launcher tries the other one."};
inline constexpr Text text_game_folder{"text_game_folder", "Папка с игрой", "Game folder"};
inline constexpr Text text_auto_detect_hint{"text_auto_detect_hint", "Автопоиск рядом с лаунчером",
                                            "Auto-detect near launcher"};
inline constexpr Text text_browse{"text_browse", "Обзор", "Browse"};
// Ends in a colon and has no "{}", so the thing found is drawn after it as a separate piece.
// text_not_found, by contrast, takes its argument inside the sentence.
inline constexpr Text text_auto_detected{"text_auto_detected", "Найдено автоматически:", "Auto-detected:"};
inline constexpr Text text_launch_options{"text_launch_options", "Параметры запуска", "Launch options"};
inline constexpr Text text_optional{"text_optional", "Необязательно", "Optional"};
// The argument is the amount of memory as text: "4" gives "Detected ~4 GB RAM — prefer “4 GB”
// (stutters possible)." The first figure is filled in, while the quoted one is fixed and names the
// button text_preset_1.
inline constexpr Text text_ram_low{"text_ram_low", "Обнаружено ~{} ГБ ОЗУ — лучше «4 ГБ» (возможны фризы).",
                                   "Detected ~{} GB RAM — prefer “4 GB” (stutters possible)."};
// The quoted range is the label of text_preset_2, not a measured value, so it stays the same
// whatever amount is filled in.
inline constexpr Text text_ram_mid{"text_ram_mid", "Обнаружено ~{} ГБ ОЗУ — рекомендуем «6–8 ГБ».",
                                   "Detected ~{} GB RAM — recommended “6–8 GB”."};
// Names two buttons, text_preset_3 first and then text_preset_2. Both quoted names are part of the
// literal and do not follow a change of those labels.
inline constexpr Text text_ram_high{"text_ram_high", "Обнаружено ~{} ГБ ОЗУ — можно «Макс FPS» или «6–8 ГБ».",
                                    "Detected ~{} GB RAM — try “Max FPS” or “6–8 GB”."};
// The variant with no amount to name, hence no "{}". Its colon leads into the preset buttons.
inline constexpr Text text_ram_unknown{"text_ram_unknown", "Пресеты по ОЗУ — нажми, чтобы подставить:",
                                       "RAM presets — click to apply:"};
// The three preset labels are quoted word for word in the memory hints above and in
// text_guide_text, in both languages. Renaming a button here means changing those quotes too, or
// the advice points to a button that no longer exists.
inline constexpr Text text_preset_1{"text_preset_1", "4 ГБ", "4 GB"};
inline constexpr Text text_preset_2{"text_preset_2", "6–8 ГБ", "6–8 GB"};
inline constexpr Text text_preset_3{"text_preset_3", "Макс FPS", "Max FPS"};
inline constexpr Text text_recommended{"text_recommended", "Рекомендуется для этого ПК", "Recommended for this PC"};
inline constexpr Text text_clear{"text_clear", "Очистить", "Clear"};
inline constexpr Text text_guide_header{"text_guide_header", "Что означают параметры", "What the options mean"};
// text_guide_text sends the reader to “Full list”, the opening words of this header, so the two
// must keep matching in each language.
inline constexpr Text text_full_list_header{"text_full_list_header", "Полный список (обновляется)",
                                            "Full list (updated)"};
inline constexpr Text text_save{"text_save", "Сохранить", "Save"};
inline constexpr Text text_back{"text_back", "Назад", "Back"};
inline constexpr Text text_not_found{"text_not_found", "Не найден {}", "Не найден {}"};
inline constexpr Text text_cancel{"text_cancel", "Отменить", "Cancel"};
inline constexpr Text text_update_cancelled{"text_update_cancelled", "Обновление отменено", "Update cancelled"};
// Shown from the Cancel click until the run's last record comes.
inline constexpr Text text_cancelling{"text_cancelling", "Отмена…", "Cancelling…"};
// The footer's offer to fetch what a verification or a stopped run left missing.
inline constexpr Text text_update_now{"text_update_now", "Обновить", "Update"};
// The footer's status while the game started from the folder runs: the update
// check waits for its end.
inline constexpr Text text_game_running{"text_game_running",
                                        "Игра запущена: обновление начнётся после её закрытия",
                                        "The game is running: the update starts when it closes"};
// Ends in the single ellipsis character, as text_cancelling does, while text_updating and
// text_checking_updates use three full stops. A search for one form misses the other.
inline constexpr Text text_splash_status{"text_splash_status", "Проверка обновлений лаунчера…",
                                         "Checking for launcher updates…"};
// The lead-in of the start-up check's failure under the main row; the reason
// that fills it is the check's own text, in the language of the start.
inline constexpr Text text_self_update_skipped{"text_self_update_skipped", "Лаунчер не обновился: {}",
                                               "The launcher did not update itself: {}"};

// The adjacent literals join into two long strings, split by the single comma after the last
// Russian line. Without that comma the English would run on from the Russian, and the English
// member would be left empty, still compiling. Each "\n" ends a line and one alone makes a blank
// line; both wordings have 13 lines, so the languages take up a similar height.
inline constexpr Text text_guide_text{"text_guide_text",
                                      "Параметры идут в RustClient.exe (как Launch Options в Steam).\n"
                                      "\n"
                                      "По ОЗУ:\n"
                                      "• 4 ГБ — возможны фризы, пресет «4 ГБ»\n"
                                      "• 6–8 ГБ — комфортно, пресет «6–8 ГБ»\n"
                                      "• 8+ ГБ — можно «Макс FPS»\n"
                                      "\n"
                                      "На 4 ГБ не ставь -gc.buffer 2048 (лучше 256–512).\n"
                                      "\n"
                                      "Пресеты уже с рабочими флагами.\n"
                                      "Нужно больше — открой «Полный список»\n"
                                      "или поищи в интернете: Rust launch options.\n"
                                      "Список будем обновлять.",
                                      "Options are passed to RustClient.exe (like Steam Launch Options).\n"
                                      "\n"
                                      "By RAM:\n"
                                      "• 4 GB — stutters possible, use “4 GB”\n"
                                      "• 6–8 GB — comfortable, use “6–8 GB”\n"
                                      "• 8+ GB — try “Max FPS”\n"
                                      "\n"
                                      "On 4 GB don’t use -gc.buffer 2048 (prefer 256–512).\n"
                                      "\n"
                                      "Presets already include working flags.\n"
                                      "Need more — open “Full list”\n"
                                      "or search the web: Rust launch options.\n"
                                      "We’ll keep the list updated."};

// Built like text_guide_text, with one comma between the languages. The 21 option lines are
// identical in both, and only the headings and closing advice are translated, so an option added
// to one half must be copied to the other. The four -gc.buffer lines are alternatives, not a set
// to use together. The N of -cpuCount=N is a letter for the reader to replace, not a marker for
// fill.
inline constexpr Text text_full_list_text{"text_full_list_text",
                                          "Окно / рендер:\n"
                                          "• -window-mode exclusive\n"
                                          "• -window-mode borderless\n"
                                          "• -popupwindow\n"
                                          "• -force-d3d11\n"
                                          "• -force-vulkan\n"
                                          "• -screen-width 1920\n"
                                          "• -screen-height 1080\n"
                                          "\n"
                                          "Память / стабильность:\n"
                                          "• -nolog\n"
                                          "• -gc.buffer 256\n"
                                          "• -gc.buffer 512\n"
                                          "• -gc.buffer 1024\n"
                                          "• -gc.buffer 2048\n"
                                          "• -malloc=system\n"
                                          "• -high\n"
                                          "\n"
                                          "Нагрузка:\n"
                                          "• -graphics.waves 0\n"
                                          "• -effects.maxgibs 0\n"
                                          "• -sss.enable 0\n"
                                          "• -maxfishdistance 0\n"
                                          "• -maxfishpertype 0\n"
                                          "\n"
                                          "CPU (физ. ядра, обычно ≤ 8):\n"
                                          "• -cpuCount=N\n"
                                          "• -exThreads=N\n"
                                          "\n"
                                          "Пробуй по одному.\n"
                                          "Ещё варианты — в интернете: «Rust launch options».",
                                          "Window / render:\n"
                                          "• -window-mode exclusive\n"
                                          "• -window-mode borderless\n"
                                          "• -popupwindow\n"
                                          "• -force-d3d11\n"
                                          "• -force-vulkan\n"
                                          "• -screen-width 1920\n"
                                          "• -screen-height 1080\n"
                                          "\n"
                                          "Memory / stability:\n"
                                          "• -nolog\n"
                                          "• -gc.buffer 256\n"
                                          "• -gc.buffer 512\n"
                                          "• -gc.buffer 1024\n"
                                          "• -gc.buffer 2048\n"
                                          "• -malloc=system\n"
                                          "• -high\n"
                                          "\n"
                                          "Load:\n"
                                          "• -graphics.waves 0\n"
                                          "• -effects.maxgibs 0\n"
                                          "• -sss.enable 0\n"
                                          "• -maxfishdistance 0\n"
                                          "• -maxfishpertype 0\n"
                                          "\n"
                                          "CPU (physical cores, usually ≤ 8):\n"
                                          "• -cpuCount=N\n"
                                          "• -exThreads=N\n"
                                          "\n"
                                          "Try one at a time.\n"
                                          "More options online: “Rust launch options”."};

// The eight facts of the main screen. Facts 5 and 6 are templates that take the
// game servers' host address.
inline constexpr std::array<Text, 8> text_facts{{
    {"text_facts[0]", "Вайпы каждую пятницу в 16:00 по МСК.", "Wipes every Friday at 16:00 MSK."},
    {"text_facts[1]", "MAIN — рейты X2 · киты, ТП, рейд/комбат блок, скины, танцы.",
     "MAIN — X2 rates · kits, TP, raid/combat block, skins, dances."},
    {"text_facts[2]", "Чередование: неделя 1 — вайп карты, неделя 2 — глобальный вайп.",
     "Rotation: week 1 — map wipe, week 2 — global wipe."},
    {"text_facts[3]", "На вайпе карты меняется карта, изучения остаются.", "Map wipe changes the map; blueprints stay."},
    {"text_facts[4]", "На глобальном вайпе сбрасываются карта и изучения.", "Global wipe resets map and blueprints."},
    {"text_facts[5]", "MAIN: F1 → connect {}:35000", "MAIN: F1 → connect {}:35000"},
    {"text_facts[6]", "COMBAT: F1 → connect {}:35010", "COMBAT: F1 → connect {}:35010"},
    {"text_facts[7]", "Клиент оптимизирован и для слабых ПК, и для мощных сборок.",
     "Client tuned for both low-end and high-end PCs."},
}};

// Taken from the array, so code that counts facts follows its size. The 8 in the array's type
// still has to be raised for a ninth fact, or the table does not compile; with too few entries it
// compiles and leaves empty facts at the end. Wrapping example: fact_text with index 13 gives 13 %
// 8 = 5, the MAIN address.
inline constexpr std::size_t FACT_COUNT = text_facts.size();

// Fact `index` (taken modulo 8) with the game servers' address filled in.
std::string fact_text(std::uint64_t index, Language language);

// The name of a stage: values 0 to 3 name their stage, anything else "ready".
std::string_view stage_name(std::uint8_t stage, Language language);

// Every entry of the table (the facts included), for checks over all texts.
std::span<const Text* const> all_texts();

}  // namespace kest
