/*
 * Turns 16 random bytes into hex text after forcing the version and variant bits, with
 * std::random_device as the fallback source.
 */
#include <random>

#include "platform/random.h"

namespace kest::platform {

std::string random_uuid_hex() {
  unsigned char b[16];
  if (!system_random_bytes(b, sizeof b)) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are replaced: 0xff becomes 0xbf, so this byte's first hex digit is 8, 9,
  // a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 0x0f]);
  }
  return out;
}

}  // namespace kest::platform
