// Pieces the reading and the signing halves of the minisign module share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::minisign::detail {

// sodium_init, once; false when libsodium cannot start.
bool sodium_ready();
// Standard base64 with padding, all of `text`, exactly `size` bytes.
bool decode_base64(std::string_view text, std::uint8_t* out, std::size_t size);
std::string encode_base64(const std::uint8_t* data, std::size_t size);
// Lines split at LF, one trailing CR removed from each.
std::vector<std::string_view> split_lines(std::string_view text);
std::string_view trim_ascii(std::string_view s);

}  // namespace kest::minisign::detail
