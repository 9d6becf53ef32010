// SHA-256: OpenSSL on Linux, CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"

namespace kest::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The error is the system's text when the digest could not be made.
Result<Sha256Digest> sha256_of(const void* data, std::size_t size);

// Fed incrementally, for files read in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far. Once called, the object is spent.
  Result<Sha256Digest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kest::platform
