// The publisher's list of files: its format, and how it binds manifest entries
// to their lengths and SHA-256.
#include <gtest/gtest.h>

#include "cdn/file_list.h"

namespace kest {
namespace {

// The exact bytes matter, including the final newline: sample() hashes this text, and
// attach_file_list accepts a list only for the manifest text with that SHA-256.
const std::string kManifest = "{\"a.dll\":\"0cc175b9c0f1b6a831c399e269772661\",\"b/c.txt\":\"92eb5ffee6ae2fec3ad71c777531578f\"}\n";
// Sixty-four lower-case hex digits have the form the reader accepts, without being the digest of
// any content used here.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

FileList sample() {
  FileList list;
  list.manifest_sha256 = text_sha256(kManifest).value();
  list.files["a.dll"] = ListedFile{1, kDigestA};
  // This length does not fit in 32 bits. Cut down to 32 it would become 705,032,704, so the tests
  // that read it back would notice.
  list.files["b/c.txt"] = ListedFile{5'000'000'000ull, kDigestB};
  return list;
}

TEST(FileListTest, WhatIsWrittenIsReadBack) {
  const FileList list = sample();
  // The round trip shows only that writer and reader agree with each other; the encoded text
  // itself is not fixed here.
  auto read = read_file_list(encode_file_list(list));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->manifest_sha256, list.manifest_sha256);
  EXPECT_EQ(read->files, list.files);
  // The SHA-256 of a known text, as sha256sum prints it.
  EXPECT_EQ(text_sha256("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileListTest, ABrokenListIsRefusedWithItsReason) {
  // A well-formed digest lets the cases that use it get past the manifest check and fail on their
  // own defect.
  const std::string m = text_sha256(kManifest).value();
  struct Case {
    const char* text;
    std::string json;
    std::string error;
  };
  // The expected texts also fix the order of the checks within an entry: an entry that is a plain
  // string has neither size nor digest, and the missing size is what gets reported.
  const Case cases[] = {
      {"not JSON", "{", ""},
      {"not an object", "[]", "список файлов: не объект"},
      {"no format", "{\"manifest\":\"" + m + "\",\"files\":{}}", "список файлов: неизвестный формат"},
      {"a later format", "{\"format\":2,\"manifest\":\"" + m + "\",\"files\":{}}", "список файлов: неизвестный формат"},
      {"no manifest digest", "{\"format\":1,\"files\":{}}", "список файлов: нет SHA-256 manifest"},
      {"upper-case manifest digest", "{\"format\":1,\"manifest\":\"" + std::string(64, 'A') + "\",\"files\":{}}",
       "список файлов: нет SHA-256 manifest"},
      {"no files", "{\"format\":1,\"manifest\":\"" + m + "\"}", "список файлов: нет объекта files"},
      {"a negative size",
       "{\"format\":1,\"manifest\":\"" + m + "\",\"files\":{\"a\":{\"size\":-1,\"sha256\":\"" + kDigestA + "\"}}}",
       "список файлов: нет размера у a"},
      {"a size as text",
       "{\"format\":1,\"manifest\":\"" + m + "\",\"files\":{\"a\":{\"size\":\"1\",\"sha256\":\"" + kDigestA + "\"}}}",
       "список файлов: нет размера у a"},
      {"a short digest", "{\"format\":1,\"manifest\":\"" + m + "\",\"files\":{\"a\":{\"size\":1,\"sha256\":\"ab\"}}}",
       "список файлов: неверный SHA-256 у a"},
      {"an entry that is no object", "{\"format\":1,\"manifest\":\"" + m + "\",\"files\":{\"a\":\"" + kDigestA + "\"}}",
       "список файлов: нет размера у a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_file_list(c.json);
    ASSERT_FALSE(read.ok());
    // An empty expected error means that only the prefix is checked, as for text that is not JSON
    // at all.
    if (c.error.empty())
      EXPECT_TRUE(read.error().starts_with("список файлов: ")) << read.error();
    else
      EXPECT_EQ(read.error(), c.error);
  }
}

TEST(FileListTest, EntriesGetTheirListedLengthAndDigestOnlyFromTheListOfTheirManifest) {
  std::vector<ManifestEntry> entries{{"a.dll", "0cc175b9c0f1b6a831c399e269772661"},
                                     {"b/c.txt", "92eb5ffee6ae2fec3ad71c777531578f"}};
  FileList list = sample();

  // The calls that must fail work on a copy, which is then compared with the untouched entries.
  // The second failure can reuse it because the first is shown to have left it unchanged.
  auto other = entries;
  // One added space leaves the JSON's meaning alone but changes its SHA-256, so the list is bound
  // to the manifest's bytes and not to its parsed content.
  EXPECT_EQ(attach_file_list(list, kManifest + " ", other).error(), "список файлов: он от другого manifest");
  EXPECT_EQ(other, entries) << "nothing attached";

  // "a.dll" is still listed and comes first in the entries. Filling entries in while still looking
  // for missing ones would already have changed it, and the comparison below would show that.
  list.files.erase("b/c.txt");
  EXPECT_EQ(attach_file_list(list, kManifest, other).error(), "список файлов: нет b/c.txt");
  EXPECT_EQ(other, entries) << "nothing attached";

  list = sample();
  list.files["not/in/the/manifest.txt"] = ListedFile{3, kDigestA};  // local-only paths are left out of entries
  // The two directions differ: a manifest entry absent from the list is an error, while a listed
  // path absent from the entries is passed over.
  ASSERT_TRUE(attach_file_list(list, kManifest, entries).ok());
  EXPECT_EQ(entries[0].size, std::optional<std::uint64_t>(1));
  EXPECT_EQ(entries[0].sha256, kDigestA);
  EXPECT_EQ(entries[1].size, std::optional<std::uint64_t>(5'000'000'000ull));
  EXPECT_EQ(entries[1].sha256, kDigestB);
}

}  // namespace
}  // namespace kest
