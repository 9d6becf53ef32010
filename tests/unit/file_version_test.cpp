// File versions for resuming transfers: validators read from responses, when two
// versions are the same, and Content-Range values.
#include <gtest/gtest.h>

#include <map>

#include "cdn/file_version.h"

namespace kest {
namespace {

// A response that only has headers.
class Headers final : public platform::HttpResponse {
 public:
  explicit Headers(std::map<std::string, std::string> h) : h_(std::move(h)) {}
  int status() const override { return 200; }
  // The response gives no length, so the length in the versions below can only be the number
  // handed to version_of.
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }
  std::optional<std::string> header(std::string_view name) const override {
    // The map compares names byte by byte, so a header is found only when it is asked for in the
    // spelling the test used, such as "ETag" and "Last-Modified".
    auto it = h_.find(std::string(name));
    if (it == h_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }

 private:
  std::map<std::string, std::string> h_;
};

TEST(FileVersionTest, ValidatorsFromAResponse) {
  const std::string date = "Sun, 13 Dec 2026 23:24:06 GMT";
  auto both = version_of(Headers({{"ETag", "\"5f-1000\""}, {"Last-Modified", date}}), 4096);
  EXPECT_EQ(both.length, 4096u);
  EXPECT_EQ(both.etag, "\"5f-1000\"");
  EXPECT_EQ(both.last_modified, date);
  EXPECT_TRUE(both.resumable());
  // With both validators present the ETag is the one sent in If-Range, quotes included, because
  // they are part of its value.
  EXPECT_EQ(both.if_range(), "\"5f-1000\"");
  // A weak ETag cannot name a version for byte ranges: the date does.
  auto weak = version_of(Headers({{"ETag", "W/\"5f-1000\""}, {"Last-Modified", date}}), 4096);
  // The weak tag is dropped while the response is read, so it cannot take part in comparing
  // versions later either.
  EXPECT_FALSE(weak.etag);
  EXPECT_EQ(weak.if_range(), date);
  // A known length alone does not make a transfer resumable: a changed file can have the same
  // size.
  auto none = version_of(Headers({}), 4096);
  EXPECT_FALSE(none.resumable());
}

TEST(FileVersionTest, SameVersionOnlyWhenAValidatorInCommonAgrees) {
  const std::string date = "Mon, 01 Jan 2024 00:00:00 GMT";
  const std::string other_date = "Tue, 02 Jan 2024 00:00:00 GMT";
  const auto version = [](std::uint64_t length, std::optional<std::string> etag, std::optional<std::string> modified,
                          std::string sha256 = {}) {
    FileVersion v;
    v.length = length;
    v.etag = std::move(etag);
    v.last_modified = std::move(modified);
    v.sha256 = std::move(sha256);
    return v;
  };
  const FileVersion tagged = version(100, "\"a\"", date);
  // 64 characters, the length of a SHA-256 digest written in hex.
  const std::string digest_a(64, 'a');
  const std::string digest_b(64, 'b');
  struct Case {
    const char* name;
    FileVersion before;
    FileVersion now;
    bool same;
  };
  // The rows fix what outweighs what. Lengths must match; then digests decide if both sides have
  // one, then ETags if both have one, and only then the dates. So "a" against "b" differs although
  // the dates agree, while equal tags outweigh dates a day apart. With nothing in common to
  // compare, equal lengths are not enough.
  const Case cases[] = {
      {"identical", tagged, tagged, true},
      {"other length", tagged, version(101, "\"a\"", date), false},
      {"other ETag, same date", tagged, version(100, "\"b\"", date), false},
      {"same ETag, other date", tagged, version(100, "\"a\"", other_date), true},
      {"no ETag now, same date", tagged, version(100, std::nullopt, date), true},
      {"no ETag now, other date", tagged, version(100, std::nullopt, other_date), false},
      {"no validator now", tagged, version(100, std::nullopt, std::nullopt), false},
      {"no validator at all", version(100, std::nullopt, std::nullopt), version(100, std::nullopt, std::nullopt), false},
      // The publisher's listed digest names the content itself; it decides.
      {"one listed digest", listed_version(100, digest_a), listed_version(100, digest_a), true},
      {"two listed digests", listed_version(100, digest_a), listed_version(100, digest_b), false},
      {"listed digest, other length", listed_version(100, digest_a), listed_version(101, digest_a), false},
      {"listed digests over ETags", version(100, "\"a\"", date, digest_a), version(100, "\"a\"", date, digest_b),
       false},
      {"a listed digest on one side only", tagged, version(100, "\"a\"", date, digest_a), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_version(c.before, c.now), c.same);
  }
  // A listed version is resumable without any validator, and names none for If-Range.
  EXPECT_TRUE(listed_version(100, digest_a).resumable());
  EXPECT_EQ(listed_version(100, digest_a).if_range(), "");
}

TEST(FileVersionTest, ContentRangeIsReadStrictly) {
  // Both ends are inclusive, so 0-0/1 is the single byte of a one-byte file.
  EXPECT_EQ(parse_content_range("bytes 0-0/1"), (ContentRange{0, 0, 1}));
  EXPECT_EQ(parse_content_range("bytes 1048576-2097151/3145731"), (ContentRange{1048576, 2097151, 3145731}));
  // The total is the largest 64-bit value and the last byte is one below it, so the parser must
  // accept the full range without wrapping.
  EXPECT_EQ(parse_content_range("bytes 0-18446744073709551614/18446744073709551615"),
            (ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}));
  // 5-4 runs backwards, 0-10/10 names byte 10 of a file whose last byte is 9, and
  // 18446744073709551616 is one more than 64 bits hold. An unknown total, a sign, a trailing space
  // and a capital in the unit are refused as well.
  for (const char* bad : {"", "bytes", "bytes */100", "bytes 0-99/*", "bytes 5-4/10", "bytes 0-10/10", "items 0-1/2",
                          "bytes 0-1", "bytes -1/2", "bytes 1-/2", "bytes 1-2/x", "bytes +1-2/3", "bytes 1-2/3 ",
                          "bytes 18446744073709551616-1/2", "Bytes 0-1/2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_content_range(bad).has_value());
  }
}

}  // namespace
}  // namespace kest
