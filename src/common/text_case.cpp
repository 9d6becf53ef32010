/*
 * Lower-cases text in two ways: byte by byte for ASCII, or decoded, mapped and re-encoded for
 * UTF-8. The second walks the text with next_code_point, passes each character through
 * lower_code_point, a chain of range tests where the first match returns, and appends the outcome
 * with append_utf8.
 */
#include "common/text_case.h"

#include "common/utf8.h"

namespace kest {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

char32_t lower_code_point(char32_t c) {
  // In these blocks a capital and its small letter are neighbours. Parity counts from first, so
  // 0x100 gives 0x101, while 0x101 lies an odd distance away and stays.
  auto even_to_odd = [c](char32_t first, char32_t last) { return c >= first && c <= last && (c - first) % 2 == 0; };
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals and has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (even_to_odd(0x100, 0x12F) || even_to_odd(0x132, 0x137) || even_to_odd(0x14A, 0x177)) return c + 1;
  if (c >= 0x139 && c <= 0x148 && (c - 0x139) % 2 == 0) return c + 1;
  if (c >= 0x179 && c <= 0x17E && (c - 0x179) % 2 == 0) return c + 1;
  if (c >= 0x1CD && c <= 0x1DC && (c - 0x1CD) % 2 == 0) return c + 1;
  if (even_to_odd(0x1DE, 0x1EF) || even_to_odd(0x1F8, 0x21F) || even_to_odd(0x222, 0x233) ||
      even_to_odd(0x246, 0x24F))
    return c + 1;
  // Greek
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  // The gap at 0x3A2 is no letter, so it must stay unmapped.
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
  if (even_to_odd(0x3D8, 0x3EF)) return c + 1;
  // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (even_to_odd(0x460, 0x481) || even_to_odd(0x48A, 0x4BF) || even_to_odd(0x4D0, 0x52F)) return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && (c - 0x4C1) % 2 == 0) return c + 1;
  // Armenian, Georgian
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  if ((c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD) return c + 0x1C60;
  // Latin Extended Additional, Greek Extended capitals with simple pairs
  if (even_to_odd(0x1E00, 0x1E95) || even_to_odd(0x1EA0, 0x1EFF)) return c + 1;
  // The capital sharp s falls between the two paired ranges above and maps back into Latin-1.
  if (c == 0x1E9E) return 0xDF;
  if ((c >= 0x1F08 && c <= 0x1F0F) || (c >= 0x1F18 && c <= 0x1F1D) || (c >= 0x1F28 && c <= 0x1F2F) ||
      (c >= 0x1F38 && c <= 0x1F3F) || (c >= 0x1F48 && c <= 0x1F4D) || (c >= 0x1F68 && c <= 0x1F6F))
    return c - 8;
  // Letter-like symbols, circled letters, Glagolitic, Coptic, full-width, Deseret
  if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 26;
  if (c >= 0x2C00 && c <= 0x2C2F) return c + 0x30;
  if (even_to_odd(0x2C80, 0x2CE3)) return c + 1;
  if (even_to_odd(0xA640, 0xA66D) || even_to_odd(0xA680, 0xA69B) || even_to_odd(0xA722, 0xA72F) ||
      even_to_odd(0xA732, 0xA76F))
    return c + 1;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  if (c >= 0x10400 && c <= 0x10427) return c + 0x28;
  return c;
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  // No mapping above needs more UTF-8 bytes than its capital, so the input size is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Kept because decoding moves i even on failure, by one byte, so text[at] is exactly what was
    // skipped.
    const std::size_t at = i;
    if (const auto c = next_code_point(text, i)) {
      append_utf8(out, lower_code_point(*c));
    } else {
      out += text[at];  // not UTF-8: the byte stays as it is
    }
  }
  return out;
}

}  // namespace kest
