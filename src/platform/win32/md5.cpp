#include "platform/md5.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "platform/process.h"

namespace kest::platform {

struct Md5::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = 0;  // the first failure, 0 while all is well
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
  bool ok() const { return BCRYPT_SUCCESS(status); }
};

namespace {

std::string status_text(NTSTATUS status) {
  // CNG reports NTSTATUS values; the system turns them into Win32 codes for text.
  using RtlNtStatusToDosErrorFn = ULONG(WINAPI*)(NTSTATUS);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto convert = reinterpret_cast<RtlNtStatusToDosErrorFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError"))))
      return system_error_text(convert(status));
  }
  return "NTSTATUS " + std::to_string(static_cast<unsigned long>(status));
}

// One provider for the whole process: opening it costs far more than a digest
// of a small block, and a provider handle may create hashes from any thread.
// It stays open until the process ends.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
};

const Provider& md5_provider() {
  static const Provider provider = [] {
    Provider p;
    p.status = BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    return p;
  }();
  return provider;
}

}  // namespace

Md5::Md5() : state_(std::make_unique<State>()) {
  const Provider& provider = md5_provider();
  state_->status = provider.status;
  if (state_->ok()) state_->status = BCryptCreateHash(provider.alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (state_->ok() && size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    state_->status = BCryptHashData(state_->hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

Result<Md5Digest> Md5::finish() {
  Md5Digest digest{};
  if (state_->ok()) state_->status = BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0);
  if (!state_->ok()) return fail(status_text(state_->status));
  state_->status = static_cast<NTSTATUS>(0xC0000008L);  // spent: STATUS_INVALID_HANDLE
  return digest;
}

Result<Md5Digest> md5_of(const void* data, std::size_t size) {
  const Provider& provider = md5_provider();
  Md5Digest digest{};
  NTSTATUS status = provider.status;
  if (BCRYPT_SUCCESS(status) && size > (1u << 30)) {
    Md5 md5;
    md5.update(data, size);
    return md5.finish();
  }
  if (BCRYPT_SUCCESS(status))
    status = BCryptHash(provider.alg, nullptr, 0, static_cast<PUCHAR>(const_cast<void*>(data)),
                        static_cast<ULONG>(size), digest.data(), static_cast<ULONG>(digest.size()));
  if (!BCRYPT_SUCCESS(status)) return fail(status_text(status));
  return digest;
}

}  // namespace kest::platform
