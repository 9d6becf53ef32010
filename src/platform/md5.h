// MD5 (RFC 1321), fed incrementally: OpenSSL on Linux, CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"

namespace kest::platform {

using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far. Once called, the object is spent. The
  // error is the system's text when the digest could not be made.
  Result<Md5Digest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of bytes in one call: cheaper than an Md5 object for many small
// inputs (blocks of a few KiB), as each thread keeps the system's state for the
// next call. The error is the system's text.
Result<Md5Digest> md5_of(const void* data, std::size_t size);

}  // namespace kest::platform
