// The record of remembered digests: what it keeps, when it trusts a digest, and
// that anything unusable is rebuilt instead of trusted.
#include <gtest/gtest.h>

#include <chrono>

#include "core/digest_record.h"
#include "core/file_check.h"
#include "core/md5.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Nanoseconds, to match the *_ns fields. The 64-bit type matters: 1'700'000'000 * SECOND is
// 1.7e18, far past 32 bits but below the int64 limit of about 9.2e18.
constexpr std::int64_t SECOND = 1'000'000'000;

// Size, volume and file id are fixed, so two stamps differ in their times alone unless a test
// edits another field. The damaged record lines further down repeat the same 42, 7 and 1234.
platform::FileStamp stamp_at(std::int64_t modified, std::int64_t changed) {
  platform::FileStamp s;
  s.size = 42;
  s.modified_ns = modified;
  s.changed_ns = changed;
  s.volume = 7;
  s.file_id = 1234;
  return s;
}

// The MD5 of the single byte "a". FileCheck compares it with a real file holding that byte, so it
// cannot be swapped for an arbitrary digest.
const std::string MD5_A = "0cc175b9c0f1b6a831c399e269772661";

// The modified and changed times are judged separately: one recent time is enough to refuse the
// digest. The cases place the settle time between 2 s (refused) and 4 s (trusted) before the
// check. A margin is needed because, with coarse file times, a write just after the check can
// leave the stamp as it was.
TEST(DigestRecord, TrustsADigestOnlyForTheSameStampTakenSafelyAfterTheLastChange) {
  const std::int64_t checked = 1'700'000'000 * SECOND;
  struct Case {
    const char* name;
    std::int64_t modified, changed;  // relative to the check
    bool same_stamp;
    bool trusted;
  };
  const Case cases[] = {
      {"changed long before the check", -3600 * SECOND, -3600 * SECOND, true, true},
      {"written within the settle time", -1 * SECOND, -3600 * SECOND, true, false},
      {"metadata changed within the settle time", -3600 * SECOND, -2 * SECOND, true, false},
      {"changed after the check (a clock ahead)", 5 * SECOND, 5 * SECOND, true, false},
      {"just outside the settle time", -4 * SECOND, -4 * SECOND, true, true},
      {"another stamp", -3600 * SECOND, -3600 * SECOND, false, false},
  };
  for (const Case& c : cases) {
    DigestRecord record(fs::path("game"));
    const auto stamp = stamp_at(checked + c.modified, checked + c.changed);
    record.remember("RustClient.exe", RememberedDigest{stamp, MD5_A, checked});
    auto now = stamp;
    // Same path, size and times but another file id, as when a different file has taken the name.
    if (!c.same_stamp) now.file_id += 1;
    const std::string* md5 = record.trusted("RustClient.exe", now);
    EXPECT_EQ(md5 != nullptr, c.trusted) << c.name;
    // EXPECT_EQ does not end the test, so a null result must not be dereferenced here.
    if (md5) {
      EXPECT_EQ(*md5, MD5_A) << c.name;
    }
    EXPECT_EQ(record.trusted("other.dll", now), nullptr) << c.name;
  }
}

TEST(DigestRecord, EveryPartOfTheStampCounts) {
  const std::int64_t checked = 1'700'000'000 * SECOND;
  const auto base = stamp_at(checked - 3600 * SECOND, checked - 3600 * SECOND);
  DigestRecord record(fs::path("game"));
  record.remember("a", RememberedDigest{base, MD5_A, checked});
  // Without this the loop below would also pass for a record that trusts nothing.
  ASSERT_NE(record.trusted("a", base), nullptr);
  // The bound and the switch go together: a field added to the stamp needs its own case here, or
  // it goes untested. The times are moved back, not forward, so they stay an hour before the check
  // and a refusal can come only from the difference itself.
  for (int field = 0; field < 5; ++field) {
    auto other = base;
    switch (field) {
      case 0: other.size += 1; break;
      case 1: other.modified_ns -= 1; break;
      case 2: other.changed_ns -= 1; break;
      case 3: other.volume += 1; break;
      case 4: other.file_id += 1; break;
    }
    EXPECT_EQ(record.trusted("a", other), nullptr) << "field " << field;
  }
}

TEST(DigestRecord, SavedAndLoadedForItsOwnFolderOnly) {
  TempDir dir;
  const fs::path game = dir.path() / u8path("Игры/KEST RUST");
  const fs::path file = digest_record_path(dir.path(), game);
  EXPECT_EQ(file.parent_path(), dir.path());
  EXPECT_EQ(digest_record_path(dir.path(), game / ""), file) << "a trailing separator names the same folder";
  EXPECT_NE(digest_record_path(dir.path(), dir.path() / "other"), file);

  DigestRecord record(game);
  const auto s1 = stamp_at(100 * SECOND, 101 * SECOND);
  auto s2 = stamp_at(200 * SECOND, 202 * SECOND);
  // The top bit is set, so the value does not fit a signed 64-bit integer and would be lost if it
  // were parsed as one.
  s2.volume = 0xfedcba9876543210ull;  // the whole range of a volume serial or device number
  record.remember("BepInEx/plugins/my mod+.dll", RememberedDigest{s1, MD5_A, 500 * SECOND});
  record.remember("RustClient_Data/данные.assets", RememberedDigest{s2, "d41d8cd98f00b204e9800998ecf8427e", 600 * SECOND});
  record.remember("bad\npath", RememberedDigest{s1, MD5_A, 500 * SECOND});
  ASSERT_TRUE(record.save(file).ok());

  const DigestRecord loaded = DigestRecord::load(file, game);
  // The record in memory is compared too, so with the size check below this shows that the path
  // with a line break is absent from it as well as from the file.
  EXPECT_EQ(loaded.entries(), record.entries());
  EXPECT_EQ(loaded.entries().size(), 2u) << "a path a line cannot hold is not remembered";
  EXPECT_FALSE(loaded.changed());
  // The same file is read with another folder's path: the folder is checked against the file's
  // content, not just through the file's name.
  EXPECT_TRUE(DigestRecord::load(file, dir.path() / "other").entries().empty()) << "another folder's record";
  EXPECT_TRUE(DigestRecord::load(dir.path() / "missing.txt", game).entries().empty());
}

TEST(DigestRecord, AnUnusableFileGivesAnEmptyRecord) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  const fs::path file = digest_record_path(dir.path(), game);
  DigestRecord record(game);
  for (int i = 0; i < 3; ++i)
    record.remember("f" + std::to_string(i), RememberedDigest{stamp_at(SECOND, SECOND), MD5_A, 100 * SECOND});
  ASSERT_TRUE(record.save(file).ok());
  const std::string good = test::read_file(file);
  // Shows that the undamaged text loads in full, so an empty result below comes from the damage.
  ASSERT_EQ(DigestRecord::load(file, game).entries().size(), 3u);

  // Replaces line n, counted from 0, in a copy of the good text: 0 is the format, 1 the folder, 2
  // to 4 the entries, 5 the closing count. n must be an existing line, since a failed find plus 1
  // wraps to 0 and the first line would be replaced.
  const auto replace_line = [&](std::size_t n, const std::string& line) {
    std::string text = good;
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.replace(start, text.find('\n', start) - start, line);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text has one kind of damage. The cut at a line's end leaves nothing but whole lines, so
  // the absent closing line is what gives it away. The false digest has the right length, 32, but
  // no hex digits.
  const Case cases[] = {
      {"another format version", replace_line(0, "kest-digests 2")},
      {"another folder", replace_line(1, path_utf8(dir.path() / "elsewhere"))},
      {"cut short at a line's end", good.substr(0, good.find('\n', good.find("f1")) + 1)},
      {"cut short inside a line", good.substr(0, good.size() - 3)},
      {"a count that does not match", replace_line(5, "end 4")},
      {"a digest that is no digest", replace_line(2, std::string(32, 'x') + " 42 1 1 7 1234 100 f0")},
      {"a number that is no number", replace_line(2, MD5_A + " 42 1 x 7 1234 100 f0")},
      {"an empty file", ""},
      {"bytes of something else", test::random_bytes(300, 5)},
  };
  for (const Case& c : cases) {
    test::write_file(file, c.text);
    const DigestRecord loaded = DigestRecord::load(file, game);
    // One bad line discards the entries that are still well formed too; nothing is salvaged.
    EXPECT_TRUE(loaded.entries().empty()) << c.name;
  }
}

// The checking pass over real files: digests from the record where it may be
// trusted, from reading otherwise, and every file read when asked to.
TEST(FileCheck, ReadsOnlyWhatTheRecordCannotVouchFor) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  fs::create_directories(game / "sub");
  test::write_file(game / "a.bin", "a");
  test::write_file(game / "sub" / "b.bin", "b");
  const std::vector<ManifestEntry> entries = {
      {"a.bin", MD5_A}, {"sub/b.bin", "92eb5ffee6ae2fec3ad71c777531578f"}, {"missing.bin", MD5_A}};
  DigestRecord record(game);
  // The files were written a moment ago, so with a settle time above zero their digests would not
  // be trusted yet and the second pass would read them again.
  record.set_settle_time(0ns);

  std::vector<CheckProgress> reports;
  CheckOptions options;
  // The passes share this record through the pointer: the first fills it, the second is answered
  // from it.
  options.record = &record;
  options.progress = [&](const CheckProgress& p) { reports.push_back(p); };
  auto first = check_files(game, entries, options);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_TRUE((*first)[0].read && (*first)[0].matches(entries[0]));
  EXPECT_TRUE((*first)[1].read && (*first)[1].matches(entries[1]));
  // A missing file is a result, not an error, and keeps its place in the list, so results and
  // entries match by index.
  EXPECT_FALSE((*first)[2].exists);
  ASSERT_FALSE(reports.empty());
  // The totals leave out the missing file: two of three entries, one byte each, give 2 files and 2
  // bytes.
  EXPECT_EQ(reports.back().files_done, 2u);
  EXPECT_EQ(reports.back().files_total, 2u);
  EXPECT_EQ(reports.back().bytes_done, 2u);
  EXPECT_EQ(record.entries().size(), 2u);

  // Reports of the first pass would otherwise make the emptiness check below fail.
  reports.clear();
  auto second = check_files(game, entries, options);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second)[0].read);
  EXPECT_TRUE((*second)[0].matches(entries[0])) << "taken from the record";
  EXPECT_FALSE((*second)[1].read);
  EXPECT_TRUE(reports.empty()) << "nothing to read, nothing to report";

  // The record still holds both digests and the files are unchanged, so reading them again is due
  // to this option alone.
  options.read_all = true;
  auto third = check_files(game, entries, options);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE((*third)[0].read && (*third)[1].read);

  CancelToken cancel;
  // Cancelled before the call, so the outcome does not depend on timing. The pass fails as a whole
  // instead of returning partial results.
  cancel.cancel();
  options.cancel = cancel;
  auto cancelled = check_files(game, entries, options);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), CANCELLED);
}

}  // namespace
}  // namespace kest
