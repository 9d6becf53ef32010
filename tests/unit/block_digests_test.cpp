// The list of block indexes with their SHA-256: written and read back, what a
// reader refuses, and the check of an index against it.
#include <gtest/gtest.h>

#include "cdn/block_digests.h"

namespace kest {
namespace {

// The digests are 64 lower-case hex digits, the form the reader of the list insists on.
TEST(BlockDigestsTest, Sha256OfKnownInputs) {
  // FIPS 180-2 examples.
  EXPECT_EQ(*block_index_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*block_index_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*block_index_digest(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The second path has spaces and letters outside ASCII, which must survive writing and reading.
// The check then looks the path up exactly as written and compares the digest of the given bytes:
// one trailing space in the index changes the digest, and a path in another letter case is not
// found. The two failures have different messages.
TEST(BlockDigestsTest, WrittenListReadsBackAndChecksIndexes) {
  BlockDigests d;
  d.sha256["RustClient_Data/big.assets"] = *block_index_digest("index one");
  d.sha256["Моды/файл с пробелом.bin"] = *block_index_digest("index two");
  auto back = read_block_digests(encode_block_digests(d));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->sha256, d.sha256);

  struct Case {
    const char* path;
    std::string index;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"RustClient_Data/big.assets", "index one", ""},
      {"Моды/файл с пробелом.bin", "index two", ""},
      {"RustClient_Data/big.assets", "index two", "индекс блоков: SHA-256 не тот, что в списке индексов"},
      {"RustClient_Data/big.assets", "index one ", "индекс блоков: SHA-256 не тот, что в списке индексов"},
      {"rustclient_data/big.assets", "index one", "индекс блоков: нет в списке индексов"},
      {"RustClient_Data/other.assets", "index one", "индекс блоков: нет в списке индексов"},
  };
  for (const Case& c : cases) {
    auto st = check_listed_index(*back, c.path, c.index);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.path << " / " << c.index;
  }
}

TEST(BlockDigestsTest, ReaderRefusesWhatIsNotAList) {
  // A digest the reader would take; the rows spoil it by upper case, by dropping one digit to
  // leave 63, or by putting a number in its place.
  const std::string hex(64, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"<html>", "список индексов: "},
      {"[]", "список индексов: нет объекта indexes"},
      {R"({"a.bin": ")" + hex + R"("})", "список индексов: нет объекта indexes"},
      {R"({"indexes": []})", "список индексов: нет объекта indexes"},
      {R"({"indexes": {"a.bin": ")" + std::string(64, 'A') + R"("}})", "список индексов: неверный SHA-256 у a.bin"},
      {R"({"indexes": {"a.bin": ")" + hex.substr(1) + R"("}})", "список индексов: неверный SHA-256 у a.bin"},
      {R"({"indexes": {"a.bin": 5}})", "список индексов: неверный SHA-256 у a.bin"},
  };
  for (const Case& c : cases) {
    auto r = read_block_digests(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind from position 0 tests for a prefix. For text that is not JSON the rest of the message
    // is left open.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  // A list that names nothing is still valid, and an unknown key beside indexes is ignored.
  auto empty = read_block_digests(R"({"indexes": {}, "later": 1})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->sha256.empty());
}

// Making the check fetches nothing; the first index checked does, and the list is kept for the
// next one. So the count is 0, then 1 after two checks.
TEST(BlockDigestsTest, CheckFetchesTheListOnceAndRefusesAllWithoutIt) {
  int fetched = 0;
  auto listed = listed_index_check([&]() -> Result<BlockDigests> {
    ++fetched;
    BlockDigests d;
    d.sha256["a.bin"] = *block_index_digest("A");
    return d;
  });
  EXPECT_EQ(fetched, 0);
  EXPECT_TRUE(listed("a.bin", "A").ok());
  EXPECT_FALSE(listed("a.bin", "B").ok());
  EXPECT_EQ(fetched, 1);

  // Shares the counter, which stands at 1. Reaching only 2 after two more checks shows that a
  // failed fetch is remembered as well: both indexes get the same error without a second request.
  auto missing = listed_index_check([&]() -> Result<BlockDigests> {
    ++fetched;
    return fail("список индексов: Сервер вернул HTTP 404");
  });
  for (const char* index : {"A", "B"}) {
    auto st = missing("a.bin", index);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "список индексов: Сервер вернул HTTP 404");
  }
  EXPECT_EQ(fetched, 2);
}

// The digest lookup and the check work from one fetched list, whichever is called first. An
// unlisted path gives an empty digest from the lookup but a failure from the check.
TEST(BlockDigestsTest, ListedDigestsOfIndexesShareTheOneFetchWithTheCheck) {
  int fetched = 0;
  const std::string a = *block_index_digest("A");
  auto indexes = listed_indexes([&]() -> Result<BlockDigests> {
    ++fetched;
    BlockDigests d;
    d.sha256["a.bin"] = a;
    return d;
  });
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(indexes.sha256("a.bin"), a);
  EXPECT_EQ(indexes.sha256("b.bin"), "") << "an index the list does not name has no digest address";
  EXPECT_TRUE(indexes.check("a.bin", "A").ok());
  EXPECT_FALSE(indexes.check("b.bin", "A").ok());
  EXPECT_EQ(fetched, 1);

  auto missing = listed_indexes([&]() -> Result<BlockDigests> {
    ++fetched;
    return fail("список индексов: Сервер вернул HTTP 404");
  });
  // The lookup has no way to report the failed fetch and answers as for an unlisted index; the
  // check is what fails.
  EXPECT_EQ(missing.sha256("a.bin"), "");
  EXPECT_FALSE(missing.check("a.bin", "A").ok());
  EXPECT_EQ(fetched, 2);
}

}  // namespace
}  // namespace kest
