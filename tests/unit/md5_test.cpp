/*
 * Checks MD5 digests in memory and through files, then the decision built on them: whether a game
 * file differs from its manifest entry. The in-memory hasher is held to published digests and then
 * serves as the reference for files with pseudo-random content. File access is tested for missing,
 * unreadable and busy files, since whatever cannot be read must count as needing an update. The
 * needs_update tests work in a temporary game folder with one file of known content.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <random>
#include <string>

#include "core/manifest.h"
#include "core/md5.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/shared_read.h"
#include "support/test_support.h"
#include "unprivileged.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Writes the high half of each byte first, so 0xd4 becomes "d4" and the 16 bytes give 32 digits.
// Lower case matters because digests are compared as text.
std::string hex(const platform::Md5Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// If finish fails, the error is reported and the empty string returned, which equals no real
// digest.
std::string one_shot_md5(const std::string& bytes) {
  platform::Md5 md5;
  md5.update(bytes.data(), bytes.size());
  auto d = md5.finish();
  EXPECT_TRUE(d.ok()) << d.error();
  return d.ok() ? hex(*d) : std::string();
}

// The same size and seed give the same bytes, so a failure can be repeated. Varied content also
// exposes chunks read in the wrong order, which a run of one letter would hide.
std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The RFC 1321 test suite (appendix A.5) and the one-million-"a" vector, which is
// also what `md5sum` prints for such a file (1 000 000 bytes: 16 chunks of 64 KiB).
struct Vector {
  std::string input;
  const char* digest;
};

// The lengths matter as well as the text. MD5 works on 64-byte blocks and adds at least 9 bytes of
// padding, so 62 bytes spill into a second block through padding alone, while 80 bytes cross the
// boundary themselves.
std::vector<Vector> published_vectors() {
  return {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
}

TEST(PlatformMd5, PublishedVectorsInOneGo) {
  for (const auto& v : published_vectors()) EXPECT_EQ(one_shot_md5(v.input), v.digest) << v.input.size();
}

TEST(PlatformMd5, FedInPiecesGivesTheSameDigest) {
  const std::string million(1000000, 'a');
  platform::Md5 md5;
  std::size_t at = 0;
  // The pieces measure 1, 4, 13, 40, 121 bytes and so on, the last one cut to what remains. After
  // four of them 58 bytes are in, so the fifth crosses the first 64-byte boundary and the hasher
  // has to carry a partial block between calls.
  for (std::size_t step = 1; at < million.size(); step = step * 3 + 1) {
    const std::size_t n = std::min(step, million.size() - at);
    md5.update(million.data() + at, n);
    at += n;
  }
  auto d = md5.finish();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(hex(*d), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5File, PublishedVectorsAsFiles) {
  test::TempDir tmp;
  int i = 0;
  for (const auto& v : published_vectors()) {
    const fs::path file = tmp.path() / test::numbered("v", i++);
    test::write_file(file, v.input);
    auto r = md5_file(file);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, v.digest) << v.input.size() << " bytes";
  }
}

TEST(Md5File, ChunkBoundaries) {
  test::TempDir tmp;
  // Sizes just below, at and just above 64 KiB and 1 MiB, whole multiples, and some with 7 bytes
  // left over. A reader working in chunks is most likely to lose or repeat data there.
  for (std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{131072},
                           std::size_t{3 * 65536 + 7}, std::size_t{(1 << 20) - 1}, std::size_t{1 << 20},
                           std::size_t{(1 << 20) + 1}, std::size_t{(2 << 20) + 7}}) {
    const std::string bytes = pseudo_random_bytes(size, static_cast<unsigned>(size));
    const fs::path file = tmp.path() / test::numbered("f", size);
    test::write_file(file, bytes);
    auto r = md5_file(file);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, one_shot_md5(bytes)) << size;
    // needs_update compares text exactly, so the form is fixed too: 32 lower-case digits, as
    // read_manifest stores them.
    EXPECT_EQ(r->size(), 32u);
    EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Md5File, NonAsciiName) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / u8path("Игры файл.dll");
  test::write_file(file, "abc");
  auto r = md5_file(file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5File, MissingFileNamesThePathAndTheSystemError) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "missing.dll";
  auto r = md5_file(file);
  ASSERT_FALSE(r.ok());
  const std::string prefix = path_utf8(file) + ": ";
  ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
  // Only the presence of a reason is checked, because its wording differs between systems.
  EXPECT_GT(r.error().size(), prefix.size()) << "the system's text is missing";
}

TEST(Md5File, AFolderIsNotAFile) {
  test::TempDir tmp;
  // POSIX lets a folder be opened for reading and fails at the read, so the refusal may come at a
  // later step than for a missing file. Any non-empty error will do.
  auto r = md5_file(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

// A file that exists but may not be read: the open fails with the system's text,
// and the entry counts as needing an update.
void check_unreadable_file(const fs::path& game) {
  const fs::path file = game / "RustClient.exe";
  auto r = md5_file(file);
  ASSERT_FALSE(r.ok());
  // Comparing the full EACCES text keeps a failure for another reason, such as a missing file,
  // from passing.
  EXPECT_EQ(r.error(), path_utf8(file) + ": " + std::generic_category().message(EACCES));
  // This is the correct digest of the content "abc", so the answer true can only come from the
  // failed read and not from a mismatch.
  EXPECT_TRUE(needs_update(game, {"RustClient.exe", "900150983cd24fb0d6963f7d28e17f72"}));
}

// The initialiser runs for its side effect of registering the case before main starts. The lambda
// captures nothing and takes the game folder from the environment variable that the test below
// passes along.
const bool kUnreadableFileChild = test::register_unprivileged_case("Md5UnreadableFile", [] {
  const char* game = std::getenv("KEST_MD5_GAME");
  ASSERT_NE(game, nullptr);
  check_unreadable_file(u8path(game));
});

TEST(Md5File, FileThatMayNotBeReadFails) {
#ifdef _WIN32
  GTEST_SKIP() << "denying a file needs a POSIX mode and an unprivileged uid here";
#else
  test::TempDir tmp;
  const fs::path file = tmp.path() / "RustClient.exe";
  test::write_file(file, "abc");
  // Clearing the mode bits does not stop root, who can still read the file. The attempt below
  // finds out which kind of user is running and picks the way to test.
  fs::permissions(file, fs::perms::none);
  if (auto as_is = md5_file(file); !as_is.ok()) {
    check_unreadable_file(tmp.path());  // already a user the system refuses
    return;
  }
  bool passed = false;
  const std::string out =
      test::run_unprivileged_case("Md5UnreadableFile", {{"KEST_MD5_GAME", path_utf8(tmp.path())}}, passed, tmp.path());
  EXPECT_TRUE(passed) << out;
#endif
}

// Other processes may keep writing to and deleting a file while it is read.
TEST(SharedReadFile, OthersMayWriteAndDeleteWhileOpen) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "busy.dll";
  test::write_file(file, "abc");
  auto opened = platform::SharedReadFile::open(file);
  ASSERT_TRUE(opened.ok()) << opened.error();

  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "def";
    // Closing flushes the new bytes to the file before the read below, and a failed write shows in
    // the stream's state.
    out.close();
    EXPECT_TRUE(out) << "writing beside the reader failed";
  }
  char buffer[16];
  auto got = opened->read(buffer, sizeof buffer);
  ASSERT_TRUE(got.ok()) << got.error();
  // The file was opened when it held three bytes, yet six come back: the reader sees later writes
  // instead of a fixed copy.
  EXPECT_EQ(std::string(buffer, *got), "abcdef");

  std::error_code ec;
  // Windows refuses a rename or delete while a handle is open that does not share delete access.
  // POSIX allows both.
  fs::rename(file, tmp.path() / "moved.dll", ec);
  EXPECT_FALSE(ec) << "rename while open: " << ec.message();
  fs::remove(tmp.path() / "moved.dll", ec);
  EXPECT_FALSE(ec) << "delete while open: " << ec.message();
  // The name is gone but the handle still works. The end of the file is a successful read of 0
  // bytes, not an error.
  auto end = opened->read(buffer, sizeof buffer);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, 0u);
}

TEST(SharedReadFile, MovedHandleStaysUsable) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "a";
  test::write_file(file, "xyz");
  auto opened = platform::SharedReadFile::open(file);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // opened keeps a moved-from object until the end of the test, so of the two destructors only the
  // one of moved may close the handle.
  platform::SharedReadFile moved = std::move(opened.value());
  char buffer[8];
  auto got = moved.read(buffer, sizeof buffer);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::string(buffer, *got), "xyz");
}

// ---- needs_update -------------------------------------------------------------

class NeedsUpdate : public testing::Test {
 protected:
  // x.dll holds "abc", whose digest is the 9001... value used in the cases below.
  void SetUp() override {
    fs::create_directories(tmp_.path() / "BepInEx" / "plugins");
    test::write_file(tmp_.path() / "BepInEx" / "plugins" / "x.dll", "abc");
  }
  const fs::path& game() const { return tmp_.path(); }
  test::TempDir tmp_;
};

TEST_F(NeedsUpdate, Cases) {
  struct Case {
    const char* name;
    ManifestEntry entry;
    bool needs;
  };
  // Whatever cannot be confirmed answers true: a missing file, a folder, a refused path or a
  // malformed digest. The upper-case digest is the right one for the file and still answers true,
  // because lowering the case is the manifest reader's job.
  const Case cases[] = {
      {"matching digest", {"BepInEx/plugins/x.dll", "900150983cd24fb0d6963f7d28e17f72"}, false},
      {"other digest", {"BepInEx/plugins/x.dll", "d41d8cd98f00b204e9800998ecf8427e"}, true},
      {"digest not lower case as stored", {"BepInEx/plugins/x.dll", "900150983CD24FB0D6963F7D28E17F72"}, true},
      {"digest that is no digest", {"BepInEx/plugins/x.dll", "xyz"}, true},
      {"missing file", {"BepInEx/plugins/y.dll", "900150983cd24fb0d6963f7d28e17f72"}, true},
      {"a folder where the file belongs", {"BepInEx/plugins", "d41d8cd98f00b204e9800998ecf8427e"}, true},
      {"path that would leave the folder", {"../x.dll", "900150983cd24fb0d6963f7d28e17f72"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_update(game(), c.entry), c.needs) << c.name;
}

TEST_F(NeedsUpdate, ManyEntriesAtOnceKeepTheirOrderAndAnswers) {
  // Every kind of answer, many times over, so that the threads finish out of order.
  std::vector<ManifestEntry> entries;
  // By i % 4, remainders 0 and 2 match, 1 gets a digest that differs and 3 has no file, 15 entries
  // each. By i % 7 the sizes run from 0 to 600000 bytes, so hashing takes unequal time.
  for (int i = 0; i < 60; ++i) {
    const std::string name = test::numbered("BepInEx/plugins/f", static_cast<std::size_t>(i)) + ".dll";
    const std::string bytes = pseudo_random_bytes(static_cast<std::size_t>(i % 7) * 100000, static_cast<unsigned>(i));
    if (i % 4 != 3) test::write_file(game() / u8path(name), bytes);  // every fourth is missing
    entries.push_back({name, i % 4 == 1 ? std::string(32, '0') : one_shot_md5(bytes)});
  }
  entries.push_back({"../x.dll", "900150983cd24fb0d6963f7d28e17f72"});
  entries.push_back({"BepInEx/plugins/x.dll", "900150983cd24fb0d6963f7d28e17f72"});
  std::vector<ManifestEntry> expected;
  // Asking one entry at a time gives the reference in manifest order, so the comparisons below
  // check order as well as answers.
  for (const auto& e : entries)
    if (needs_update(game(), e)) expected.push_back(e);
  ASSERT_EQ(expected.size(), 31u);  // 15 differing, 15 missing, the unsafe path
  for (unsigned threads : {1u, 2u, 4u}) EXPECT_EQ(entries_needing_update(game(), entries, threads), expected) << threads;
  // The same answer is expected when the caller leaves the thread count out.
  EXPECT_EQ(entries_needing_update(game(), entries), expected);
}

TEST_F(NeedsUpdate, UpperCaseManifestDigestMatchesAfterReading) {
  // Reading lowers the digest's case and turns the backslashes round, so the entry matches a file
  // that the upper-case digest in the table above did not.
  auto entries = read_manifest(R"({"BepInEx\\plugins\\x.dll": "900150983CD24FB0D6963F7D28E17F72"})");
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_FALSE(needs_update(game(), entries->front()));
}

TEST_F(NeedsUpdate, EmptyFileMatchesTheDigestOfNoBytes) {
  // An empty file is not treated as missing: it has a digest of its own and can be up to date.
  test::write_file(game() / "empty.txt", "");
  EXPECT_FALSE(needs_update(game(), {"empty.txt", "d41d8cd98f00b204e9800998ecf8427e"}));
}

}  // namespace
}  // namespace kest
