#include "app/texts.h"

namespace kest {

namespace {

// Decodes one UTF-8 sequence at `i`; a malformed byte decodes as itself (never space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  length = 1;
  if (b0 < 0x80) return b0;
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    length = 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
  }
  if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    length = 3;
    return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
  }
  if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    length = 4;
    return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
  }
  return 0xFFFD;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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
    &text_facts[5],     &text_facts[6],         &text_facts[7],
};

}  // namespace

std::string fill(std::string_view text_template, std::string_view argument) {
  std::string out(text_template);
  const auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, argument);
  return out;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = 0;
    if (!is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t n = 0;
    const char32_t c = decode_at(text, i, n);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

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
    default: return tr(text_stage_ready, language);
  }
}

std::span<const Text* const> all_texts() { return kAllTexts; }

}  // namespace kest
