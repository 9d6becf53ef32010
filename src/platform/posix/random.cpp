/*
 * Fills a buffer from OpenSSL's random generator in chunks of at most INT_MAX bytes, because
 * RAND_bytes takes an int length.
 */
#include <openssl/rand.h>

#include <climits>

#include "platform/random.h"

namespace kest::platform {

bool system_random_bytes(unsigned char* data, std::size_t size) {
  while (size > 0) {
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(data, chunk) != 1) return false;
    data += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace kest::platform
