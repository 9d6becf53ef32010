// Several byte ranges in one request: the Range header, the boundary of a
// multipart/byteranges answer, and the split of its body into the wanted ranges.
#include <gtest/gtest.h>

#include "cdn/byteranges.h"

namespace kest {
namespace {

// Both ends of a range are included, so {0, 9} is ten bytes and {0, 0} is one. The header neither
// sorts nor joins the ranges.
TEST(ByteRangesTest, RangeHeaderListsTheRangesInOrder) {
  EXPECT_EQ(range_header({{0, 9}}), "bytes=0-9");
  EXPECT_EQ(range_header({{4096, 8191}, {0, 0}, {1048576, 2097151}}), "bytes=4096-8191,0-0,1048576-2097151");
}

// The type and the parameter name match in any letter case, quotes are taken off and other
// parameters are skipped. A boundary may have 1 to 70 characters: 70 pass, 71 do not. One that
// ends in a space, or holds a line break or a brace, gives nullopt, as does another media type.
TEST(ByteRangesTest, BoundaryOfAMultipartType) {
  struct Case {
    std::string type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/byteranges; boundary=00000000001", "00000000001"},
      {"Multipart/ByteRanges;BOUNDARY=\"a b'c\"", "a b'c"},
      {"multipart/byteranges; charset=x; boundary=kest-1", "kest-1"},
      {"multipart/byteranges; boundary=" + std::string(70, 'z'), std::string(70, 'z')},
      {"multipart/byteranges; boundary=" + std::string(71, 'z'), std::nullopt},
      {"multipart/byteranges; boundary=\"\"", std::nullopt},
      {"multipart/byteranges; boundary=\"ends in space \"", std::nullopt},
      {"multipart/byteranges; boundary=a\r\nX-Injected: 1", std::nullopt},
      {"multipart/byteranges; boundary=semi{colon}", std::nullopt},
      {"multipart/byteranges", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/octet-stream", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(byteranges_boundary(c.type), c.boundary) << c.type;
}

// The line break before the delimiter belongs to the delimiter and not to the data before it, so
// parts can simply be joined. The data is not compared with the range, which lets the tests build
// parts that are too short or too long.
std::string part(std::string_view range, std::string_view data, std::string_view boundary = "B") {
  return "\r\n--" + std::string(boundary) + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
         std::string(range) + "\r\n\r\n" + std::string(data);
}
// The two hyphens after the boundary mark the end of the last part.
std::string close(std::string_view boundary = "B") { return "\r\n--" + std::string(boundary) + "--\r\n"; }

// The results follow the order of the wanted list, whatever the order in the body. In the joined
// row one part holds bytes 0 to 11 and serves two ranges: "abcd" is cut at offset 0 and "kl" at
// offset 10, and the six bytes between them are dropped.
TEST(ByteRangesTest, SplitGivesEachWantedRangeInItsOrder) {
  const std::vector<ByteRange> wanted = {{0, 3}, {10, 11}, {20, 24}};
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"one part a range", part("0-3/100", "abcd") + part("10-11/100", "kl") + part("20-24/100", "uvwxy") + close()},
      {"parts in another order", part("20-24/100", "uvwxy") + part("0-3/100", "abcd") + part("10-11/100", "kl") + close()},
      {"preamble, no leading line break, header case",
       "ignored\r\n--B\r\ncontent-range:bytes 0-3/100\r\n\r\nabcd" + part("10-11/100", "kl") +
           part("20-24/100", "uvwxy") + close()},
      {"two ranges joined in one part", part("0-11/100", "abcdefghijkl") + part("20-24/100", "uvwxy") + close()},
  };
  for (const Case& c : cases) {
    auto split = split_byteranges(c.body, "B", 100, wanted);
    ASSERT_TRUE(split.ok()) << c.name << ": " << split.error();
    EXPECT_EQ(*split, (std::vector<std::string>{"abcd", "kl", "uvwxy"})) << c.name;
  }
}

// The range in a part's header says how long its data is, and a delimiter must follow right there.
// For 0-3 that is 4 bytes: "ab" ends too early and is cut off, while "abcdEXTRA" has enough bytes
// but no delimiter after the fourth. A part that serves no wanted range, or one already served, is
// refused even when all the wanted ones are present.
TEST(ByteRangesTest, SplitRefusesWhatIsNotExactlyTheWantedRanges) {
  const std::vector<ByteRange> wanted = {{0, 3}, {10, 11}};
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no delimiter", "abcd", "multipart: нет границы частей"},
      {"another file's length", part("0-3/101", "abcd") + part("10-11/101", "kl") + close(),
       "multipart: часть другого файла (101 байт)"},
      {"a range missing", part("0-3/100", "abcd") + close(), "multipart: нет части 10-11"},
      {"a part nobody asked for", part("0-3/100", "abcd") + part("50-51/100", "zz") + part("10-11/100", "kl") + close(),
       "multipart: лишняя часть 50-51"},
      {"a range twice", part("0-3/100", "abcd") + part("0-3/100", "abcd") + part("10-11/100", "kl") + close(),
       "multipart: лишняя часть 0-3"},
      {"a part without Content-Range", "\r\n--B\r\nContent-Type: x\r\n\r\nabcd" + part("10-11/100", "kl") + close(),
       "multipart: часть без Content-Range"},
      {"a bad Content-Range", part("3-0/100", "abcd") + close(), "multipart: неверный Content-Range"},
      {"a part shorter than its range", part("0-3/100", "ab"), "multipart: часть обрезана"},
      {"a part longer than its range", part("0-3/100", "abcdEXTRA") + part("10-11/100", "kl") + close(),
       "multipart: после части нет границы"},
      {"no close delimiter", part("0-3/100", "abcd") + part("10-11/100", "kl"), "multipart: после части нет границы"},
      {"headers cut", "\r\n--B\r\nContent-Range: bytes 0-3/100\r\n", "multipart: заголовки части обрезаны"},
      {"another boundary", part("0-3/100", "abcd", "C") + part("10-11/100", "kl", "C") + close("C"),
       "multipart: нет границы частей"},
  };
  for (const Case& c : cases) {
    // The 100 is the length of the whole file, which each part's Content-Range has to repeat; 101
    // means the part comes from another file.
    auto split = split_byteranges(c.body, "B", 100, wanted);
    ASSERT_FALSE(split.ok()) << c.name;
    // Compared whole, so that a row cannot pass by failing for some other reason.
    EXPECT_EQ(split.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kest
