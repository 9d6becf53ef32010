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
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }
  std::optional<std::string> header(std::string_view name) const override {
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
  EXPECT_EQ(both.if_range(), "\"5f-1000\"");
  // A weak ETag cannot name a version for byte ranges: the date does.
  auto weak = version_of(Headers({{"ETag", "W/\"5f-1000\""}, {"Last-Modified", date}}), 4096);
  EXPECT_FALSE(weak.etag);
  EXPECT_EQ(weak.if_range(), date);
  auto none = version_of(Headers({}), 4096);
  EXPECT_FALSE(none.resumable());
}

TEST(FileVersionTest, SameVersionOnlyWhenAValidatorInCommonAgrees) {
  const FileVersion tagged{100, "\"a\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
  struct Case {
    const char* name;
    FileVersion now;
    bool same;
  };
  const Case cases[] = {
      {"identical", tagged, true},
      {"other length", {101, "\"a\"", "Mon, 01 Jan 2024 00:00:00 GMT"}, false},
      {"other ETag, same date", {100, "\"b\"", "Mon, 01 Jan 2024 00:00:00 GMT"}, false},
      {"same ETag, other date", {100, "\"a\"", "Tue, 02 Jan 2024 00:00:00 GMT"}, true},
      {"no ETag now, same date", {100, std::nullopt, "Mon, 01 Jan 2024 00:00:00 GMT"}, true},
      {"no ETag now, other date", {100, std::nullopt, "Tue, 02 Jan 2024 00:00:00 GMT"}, false},
      {"no validator now", {100, std::nullopt, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_version(tagged, c.now), c.same);
  }
  EXPECT_FALSE(same_version(FileVersion{100, std::nullopt, std::nullopt}, FileVersion{100, std::nullopt, std::nullopt}));
}

TEST(FileVersionTest, ContentRangeIsReadStrictly) {
  EXPECT_EQ(parse_content_range("bytes 0-0/1"), (ContentRange{0, 0, 1}));
  EXPECT_EQ(parse_content_range("bytes 1048576-2097151/3145731"), (ContentRange{1048576, 2097151, 3145731}));
  EXPECT_EQ(parse_content_range("bytes 0-18446744073709551614/18446744073709551615"),
            (ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}));
  for (const char* bad : {"", "bytes", "bytes */100", "bytes 0-99/*", "bytes 5-4/10", "bytes 0-10/10", "items 0-1/2",
                          "bytes 0-1", "bytes -1/2", "bytes 1-/2", "bytes 1-2/x", "bytes +1-2/3", "bytes 1-2/3 ",
                          "bytes 18446744073709551616-1/2", "Bytes 0-1/2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_content_range(bad).has_value());
  }
}

}  // namespace
}  // namespace kest
