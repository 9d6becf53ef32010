/*
 * Looks up and completes the texts that depend on a run-time value, and exposes a table of text
 * entries for code that has to walk them. A fact goes through the language lookup first and then
 * has its placeholder filled, while stage names come straight from the lookup. Nothing here
 * changes after start-up.
 */
#include "app/texts.h"

namespace kest {

namespace {

// Kept by hand: a new text is missing from all_texts() until its address is added here, and the
// facts are listed one by one, so a larger FACT_COUNT needs more entries too.
const Text* const kAllTexts[] = {
    &text_brand,        &text_window_title,     &text_play,          &text_updating,
    &text_verify_files, &text_checking_updates, &text_verifying_files, &text_stage_0,
    &text_stage_1,      &text_stage_2,          &text_stage_3,       &text_stage_ready,
    &text_percent,      &text_fact_header,      &text_ping,          &text_no_players,
    &text_prev,         &text_next,             &text_shop,          &text_settings,
    &text_telegram,     &text_vk,               &text_discord,       &text_close,
    &text_minimise,     &text_settings_subtitle, &text_language_caption, &text_lang_ru,
    &text_lang_en,      &text_download_from,    &text_mirror_ru,     &text_mirror_nl,
    &text_mirror_note,  &text_game_folder,      &text_auto_detect_hint, &text_browse,
    &text_auto_detected, &text_launch_options,  &text_optional,      &text_ram_low,
    &text_ram_mid,      &text_ram_high,         &text_ram_unknown,   &text_preset_1,
    &text_preset_2,     &text_preset_3,         &text_recommended,   &text_clear,
    &text_guide_header, &text_guide_text,       &text_full_list_header, &text_full_list_text,
    &text_save,         &text_back,             &text_not_found,     &text_facts[0],
    &text_facts[1],     &text_facts[2],         &text_facts[3],      &text_facts[4],
    &text_facts[5],     &text_facts[6],         &text_facts[7],      &text_splash_status,
    &text_self_update_skipped, &text_cancel, &text_update_cancelled,
    &text_cancelling, &text_update_now, &text_game_running,
};

}  // namespace

// Replaces only the first "{}" and returns a template without one unchanged. For example, "a {} b
// {}" with "x" gives "a x b {}".
std::string fill(std::string_view text_template, std::string_view argument) {
  std::string out(text_template);
  const auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, argument);
  return out;
}

// The index wraps around, so a caller can keep counting up without a bound: FACT_COUNT gives the
// first fact again.
std::string fact_text(std::uint64_t index, Language language) {
  const Text& fact = text_facts[index % FACT_COUNT];
  return fill(tr(fact, language), mirror_address(Mirror::ru));
}

std::string_view stage_name(std::uint8_t stage, Language language) {
  switch (stage) {
    case 0: return tr(text_stage_0, language);
    case 1: return tr(text_stage_1, language);
    case 2: return tr(text_stage_2, language);
    case 3: return tr(text_stage_3, language);
    // Every number above 3 counts as ready.
    default: return tr(text_stage_ready, language);
  }
}

// The span points at a static array, so it stays valid for the whole run.
std::span<const Text* const> all_texts() { return kAllTexts; }

}  // namespace kest
