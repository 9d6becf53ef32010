/*
 * Fills a buffer from the system's preferred random generator, in chunks that fit a ULONG; on
 * false, part of it may already be filled.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/random.h"

namespace kest::platform {

bool system_random_bytes(unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = size > 0x7fffffffu ? 0x7fffffffu : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    data += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace kest::platform
