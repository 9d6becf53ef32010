#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace kest::platform {

Result<Sha256Digest> sha256_of(const void* data, std::size_t size) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size()) {
    const unsigned long code = ERR_get_error();
    if (code == 0) return fail("SHA-256 недоступен");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return fail(text);
  }
  return digest;
}

}  // namespace kest::platform
