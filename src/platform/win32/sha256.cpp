/*
 * Computes SHA-256 through the Windows CNG library, in the order construct, update as often as
 * needed, finish once. The constructor and update report no failure themselves: the first one
 * stays in State, turns later updates into no-ops and comes out as the error of finish. sha256_of
 * runs the whole sequence over one block.
 */
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <string>

namespace kest::platform {

namespace {

// One provider for the process; a provider handle may create hashes from any
// thread. It stays open until the process ends.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
};

const Provider& sha256_provider() {
  // A function-local static is initialised once even when threads race to it, and a failed opening
  // is kept and seen by each later Sha256.
  static const Provider provider = [] {
    Provider p;
    p.status = BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return p;
  }();
  return provider;
}

std::string status_text(NTSTATUS status) {
  return "SHA-256: NTSTATUS " + std::to_string(static_cast<unsigned long>(status));
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = 0;  // the first failure, 0 while all is well
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
  bool ok() const { return BCRYPT_SUCCESS(status); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const Provider& provider = sha256_provider();
  state_->status = provider.status;
  if (state_->ok()) state_->status = BCryptCreateHash(provider.alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
}

// Defined here because deleting state_ needs the complete State.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (state_->ok() && size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    state_->status = BCryptHashData(state_->hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  if (state_->ok()) state_->status = BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0);
  if (!state_->ok()) return fail(status_text(state_->status));
  // With this status a second finish returns an error and a later update does nothing.
  state_->status = static_cast<NTSTATUS>(0xC0000008L);  // spent: STATUS_INVALID_HANDLE
  return digest;
}

Result<Sha256Digest> sha256_of(const void* data, std::size_t size) {
  Sha256 sha;
  sha.update(data, size);
  return sha.finish();
}

}  // namespace kest::platform
