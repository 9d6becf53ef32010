#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <string>


namespace kest::platform {

Result<Sha256Digest> sha256_of(const void* data, std::size_t size) {
  // Documents of a few MiB at most: one call, one provider opened for it.
  if (size > (1u << 30)) return fail("SHA-256: больше 1 ГиБ");
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  Sha256Digest digest{};
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptHash(alg, nullptr, 0, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size),
                        digest.data(), static_cast<ULONG>(digest.size()));
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  if (!BCRYPT_SUCCESS(status)) return fail("SHA-256: NTSTATUS " + std::to_string(static_cast<unsigned long>(status)));
  return digest;
}

}  // namespace kest::platform
