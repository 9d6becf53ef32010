// SHA-256 of bytes in memory: OpenSSL on Linux, CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace kest::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The error is the system's text when the digest could not be made.
Result<Sha256Digest> sha256_of(const void* data, std::size_t size);

}  // namespace kest::platform
