// Which version of a file the server holds, as far as resuming a transfer needs
// to know: its length and its validators. Bytes received from one version may
// only be completed with bytes of the same version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace kest {

struct FileVersion {
  std::uint64_t length = 0;
  std::optional<std::string> etag;           // a strong ETag; weak ones ("W/…") are left out
  std::optional<std::string> last_modified;  // as sent
  // The publisher's signed SHA-256 of the file (lower-case hex), when the
  // server lists one. Such a version is known without asking the server; its
  // kept bytes are completed with a plain Range, since the whole file is
  // checked against this digest before it is placed: bytes of another version
  // are never placed, and a try that finds them starts over.
  std::string sha256;

  // Whether kept bytes of this version may be completed later at all.
  bool resumable() const { return etag.has_value() || last_modified.has_value() || !sha256.empty(); }
  // The If-Range value that names this version: the ETag, else the date; empty
  // for a version known only by its digest (no If-Range is sent then).
  std::string if_range() const { return etag ? *etag : last_modified.value_or(""); }
};

// The version the publisher's list names for a file of `size` bytes with this
// SHA-256: no request needed to know its length.
FileVersion listed_version(std::uint64_t size, std::string sha256);

// The version a response describes, for a file of `length` bytes.
FileVersion version_of(const platform::HttpResponse& response, std::uint64_t length);

// True when `now` is certainly the version `before` was: the same length, and
// equal listed digests when both have one, else equal ETags when both have one,
// else equal Last-Modified dates when both have one. Without a validator in
// common nothing is certain: false.
bool same_version(const FileVersion& before, const FileVersion& now);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;   // inclusive
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// "bytes FIRST-LAST/TOTAL" with FIRST <= LAST < TOTAL; nothing for anything else
// (an unknown total "*" included).
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace kest
