// Random identifiers from the system's cryptographic generator.
#pragma once

#include <cstddef>
#include <string>

namespace kest::platform {

// Fills the buffer from the system generator; false when it refused.
bool system_random_bytes(unsigned char* data, std::size_t size);

// A random UUID (version 4, RFC 4122 variant) as 32 lower-case hex digits
// without hyphens. Never fails: should the system generator refuse, the
// standard library's random device fills in.
std::string random_uuid_hex();

}  // namespace kest::platform
