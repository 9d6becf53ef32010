/*
 * Builds file versions from response headers or from a listed size and digest, compares two of
 * them, and reads Content-Range values. A comparison is decided by the first kind of validator
 * that both sides have, after the lengths agree. Malformed range text gives no value, and no state
 * is kept.
 */
#include "cdn/file_version.h"

#include <charconv>

namespace kest {

namespace {

bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // The digit check above has ruled out signs and spaces; what can still fail is overflow, as with
  // 18446744073709551616, one more than 64 bits hold.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

FileVersion version_of(const platform::HttpResponse& response, std::uint64_t length) {
  FileVersion v;
  v.length = length;
  if (auto etag = response.header("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) v.etag = std::move(etag);
  if (auto date = response.header("Last-Modified"); date && !date->empty()) v.last_modified = std::move(date);
  return v;
}

FileVersion listed_version(std::uint64_t size, std::string sha256) {
  FileVersion v;
  v.length = size;
  v.sha256 = std::move(sha256);
  return v;
}

bool same_version(const FileVersion& before, const FileVersion& now) {
  if (before.length != now.length) return false;
  // Differing digests settle it as false even when the ETags match, and differing ETags likewise
  // outweigh equal dates.
  if (!before.sha256.empty() && !now.sha256.empty()) return before.sha256 == now.sha256;
  if (before.etag && now.etag) return *before.etag == *now.etag;
  if (before.last_modified && now.last_modified) return *before.last_modified == *now.last_modified;
  return false;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange r;
  // For "100-199/500" the dash is at 3 and the slash at 7, which cuts out 100, 199 and 500. A
  // second dash lands in the middle part and fails its digit check.
  if (!read_number(value.substr(0, dash), r.first) || !read_number(value.substr(dash + 1, slash - dash - 1), r.last) ||
      !read_number(value.substr(slash + 1), r.total))
    return std::nullopt;
  if (r.first > r.last || r.last >= r.total) return std::nullopt;
  return r;
}

}  // namespace kest
