// Several byte ranges of a file in one request ("Range: bytes=a-b,c-d"), and
// the multipart/byteranges answer that carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kest {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t size() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// "bytes=a-b,c-d,…" for the ranges in their order.
std::string range_header(const std::vector<ByteRange>& ranges);

// The boundary of a "multipart/byteranges; boundary=…" Content-Type (quoted or
// not); nothing for any other type or a boundary that is empty, longer than 70
// characters or holds characters a boundary may not.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Splits a whole multipart/byteranges body into the bytes of each wanted range,
// in the order of `wanted`. Every part must carry "Content-Range: bytes F-L/T"
// with T = `total` and lie within the file; a part may hold exactly one wanted
// range or several whole ones (a server may join ranges); every wanted range
// must come exactly once. Errors start with "multipart: " and say what is wrong.
Result<std::vector<std::string>> split_byteranges(std::string_view body, std::string_view boundary,
                                                  std::uint64_t total, const std::vector<ByteRange>& wanted);

}  // namespace kest
