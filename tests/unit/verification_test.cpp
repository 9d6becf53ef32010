// The verification run against the in-process content server on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest_record.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/tcp.h"
#include "support/content_server.h"
#include "support/test_support.h"
#include "update/verification.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::ContentServer;
using test::TempDir;

// MD5 of "a", "b", "c", "" and "x".
const std::string MD5_A = "0cc175b9c0f1b6a831c399e269772661";
const std::string MD5_B = "92eb5ffee6ae2fec3ad71c777531578f";
const std::string MD5_C = "4a8a08f09d37b73795649038408b5f33";
const std::string MD5_EMPTY = "d41d8cd98f00b204e9800998ecf8427e";

// Each test gets a fresh fixture. Member order matters: folder is initialised from game and server
// from served, so both directories must be declared first. On teardown the server goes before the
// directory it was given.
class VerificationTest : public ::testing::Test {
 protected:
  TempDir served;
  TempDir game;
  // The game folder the run checks.
  fs::path folder = game.path();
  std::unique_ptr<ContentServer> server = std::make_unique<ContentServer>(served.path());

  // Writes below folder, not game, so a test that reassigns folder moves both its files and the
  // run that checks them.
  void put(const std::string& rel, const std::string& bytes) {
    const fs::path p = folder / u8path(rel);
    fs::create_directories(platform::for_file_calls(p.parent_path()));
    test::write_file(p, bytes);
  }

  // Runs one verification to its end and returns its records in sending order. Nothing is read
  // until the run has returned, so the channel must hold a whole run, 42 records in the largest
  // test. Empty bases mean the fixture's own server; giving bases replaces it.
  std::vector<RunProgress> run(Language language, std::vector<std::string> bases = {},
                               std::optional<fs::path> data_folder = std::nullopt) {
    if (bases.empty()) bases = {server->base_url()};
    auto [tx, rx] = make_channel<RunProgress>();
    // Stays an empty std::function unless a data folder is given. In the lambda below, folder is
    // the captured data folder, which hides the fixture member of the same name.
    std::function<Result<fs::path>()> data;
    if (data_folder) data = [folder = *data_folder]() -> Result<fs::path> { return folder; };
    run_verification_with(
        tx, folder, language, [] { return build_content_client(LAUNCHER_VERSION); }, bases, PublisherTrust{},
        data);
    std::vector<RunProgress> out;
    RunProgress r;
    while (rx.try_recv(r) == RecvStatus::Value) out.push_back(r);
    return out;
  }
};

// Builds an expected record for whole-record comparison. Fields without a parameter keep their
// defaults, so a test that expects files_to_fetch has to set it afterwards.
RunProgress record(std::string status, std::uint8_t percent, Stage stage, bool finished = false,
                   std::optional<std::string> error = std::nullopt) {
  RunProgress r;
  r.status = std::move(status);
  r.percent = percent;
  r.stage = stage;
  r.finished = finished;
  r.error = std::move(error);
  return r;
}

TEST_F(VerificationTest, AllFilesCorrectGivesOneRecordPerFileAndTheOkRecord) {
  put("a", "a");
  put("b", "b");
  put("c", "c");
  // The manifest names c first, yet the records are expected as a, b, c: the order is by path, not
  // by position in the JSON text.
  server->set_manifest(R"({"c": ")" + MD5_C + R"(", "a": ")" + MD5_A + R"(", "b": ")" + MD5_B + R"("})");
  // A file's percent counts the files before it, rounded down: 0*100/3 = 0, 1*100/3 = 33, 2*100/3
  // = 66. Only the closing record reaches 100.
  const std::vector<RunProgress> expected{
      record("Проверка файлов...", 0, Stage::VerifyingFiles),
      record("Проверка файлов... a", 0, Stage::VerifyingFiles),
      record("Проверка файлов... b", 33, Stage::VerifyingFiles),
      record("Проверка файлов... c", 66, Stage::VerifyingFiles),
      record("Все файлы в порядке (3)", 100, Stage::ReadyToPlay, true),
  };
  EXPECT_EQ(run(Language::ru), expected);
}

TEST_F(VerificationTest, ReadsEveryFileWhateverTheRecordSaysAndRefreshesIt) {
  TempDir data;
  put("a", "a");
  put("b", "not b");
  server->set_manifest(R"({"a": ")" + MD5_A + R"(", "b": ")" + MD5_B + R"("})");
  // A record that vouches for both files exactly as they are, b wrongly: the
  // update run would trust it, the verification does not.
  const fs::path record_file = digest_record_path(data.path(), game.path());
  DigestRecord vouching(game.path());
  for (const auto& [name, md5] : {std::pair{"a", MD5_A}, std::pair{"b", MD5_B}}) {
    auto stamp = platform::file_stamp(game.path() / name);
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    // The time is one hour ahead of the clock, in nanoseconds. For b the digest is that of "b"
    // while the file holds "not b".
    vouching.remember(name, RememberedDigest{*stamp, md5, wall_clock_ns() + 3'600'000'000'000});
    // Proves the record really would be trusted. Without this the test could pass merely because
    // the entry was rejected, not because the verification read the file.
    ASSERT_NE(vouching.trusted(name, *stamp), nullptr);
  }
  ASSERT_TRUE(vouching.save(record_file).ok());

  const auto recs = run(Language::en, {}, data.path());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().status, "Issues: 1 (missing 0). Run update to repair.");
  // Loaded again from disk, so this sees what the run saved and not the vouching object still in
  // memory.
  const DigestRecord refreshed = DigestRecord::load(record_file, game.path());
  ASSERT_EQ(refreshed.entries().count("b"), 1u);
  EXPECT_EQ(refreshed.entries().at("b").md5, md5_bytes("not b").value()) << "what the reading found";
  EXPECT_EQ(refreshed.entries().at("a").md5, MD5_A);
}

// Also in a game folder whose path is over 260 characters long.
TEST_F(VerificationTest, MissingAndAlteredFilesAreCountedInBothLanguages) {
  std::string manifest = "{";
  for (int i = 0; i < 10; ++i)
    manifest += (i ? "," : "") + std::string("\"RustClient_Data/f") + std::to_string(i) + ".dll\": \"" + MD5_A + "\"";
  server->set_manifest(manifest + "}");
  struct Case {
    Language language;
    std::string first, last;
  } cases[] = {
      {Language::ru, "Проверка файлов...", "Проблем: 2 (нет файлов: 1). Запусти обновление."},
      {Language::en, "Verifying files...", "Issues: 2 (missing 1). Run update to repair."},
  };
  // The second pass repeats everything in the long folder. The manifest stays the same because its
  // paths are relative.
  for (const fs::path& at : {game.path(), test::long_folder(game.path())}) {
    SCOPED_TRACE(path_utf8(at));
    folder = at;
    for (int i = 0; i < 10; ++i)
      if (i != 3) put("RustClient_Data/f" + std::to_string(i) + ".dll", i == 7 ? "b" : "a");  // f3 missing, f7 altered
    for (const auto& c : cases) {
      auto recs = run(c.language);
      // One opening record, ten files and the closing one. So recs[10] is f9, with nine files
      // before it: 9*100/10 = 90.
      ASSERT_EQ(recs.size(), 12u);
      EXPECT_EQ(recs.front().status, c.first);
      EXPECT_EQ(recs[1].status, c.first + " RustClient_Data/f0.dll");
      EXPECT_EQ(recs[10].percent, 90);
      // The two files to fetch go with the last record: the window offers Update.
      RunProgress last = record(c.last, 100, Stage::VerifyingFiles, true, c.last);
      last.files_to_fetch = 2;
      EXPECT_EQ(recs.back(), last);
    }
  }
}

TEST_F(VerificationTest, ManyFilesHashedAtOnceStillReportInManifestOrder) {
  // Files of very different sizes finish hashing out of order; the records and
  // counts are those of one file after another.
  std::string manifest = "{";
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string name = test::numbered("Data/file", static_cast<std::size_t>(i)) + ".bin";
    names.push_back(name);
    // 7919 % 40 is 39, so the factor runs 0, 39, 38, ... 1 as i grows: forty distinct sizes from 0
    // to 1,950,000 bytes. After the empty first file the biggest come first, which lets later
    // files overtake them.
    const std::string bytes(static_cast<std::size_t>((i * 7919) % 40) * 50000, 'a');
    // Missing are 4, 13, 22 and 31; altered are 5, 16, 27 and 38. The sets do not overlap, which
    // gives 8 issues. The manifest digest is taken without the extra "x".
    if (i % 9 != 4) put(name, i % 11 == 5 ? bytes + "x" : bytes);  // 4 missing, 4 altered
    auto digest = md5_bytes(bytes);
    ASSERT_TRUE(digest.ok());
    manifest += (i ? "," : "") + std::string("\"") + name + "\": \"" + *digest + "\"";
  }
  server->set_manifest(manifest + "}");
  // Sorted as text, the order the records are expected in, so the check does not depend on how the
  // numbers in the names are written.
  std::sort(names.begin(), names.end());
  const auto recs = run(Language::en);
  ASSERT_EQ(recs.size(), 42u);
  for (std::size_t n = 0; n < names.size(); ++n) {
    EXPECT_EQ(recs[n + 1].status, "Verifying files... " + names[n]);
    // Integer division rounds down: n = 1 gives 2 and n = 39 gives 97.
    EXPECT_EQ(recs[n + 1].percent, static_cast<std::uint8_t>(n * 100 / 40));
  }
  EXPECT_EQ(recs.back().status, "Issues: 8 (missing 4). Run update to repair.");
}

TEST_F(VerificationTest, UnreadableFileIsAProblemButNotMissing) {
  // A folder where the file should be: it exists but cannot be read as a file.
  fs::create_directories(game.path() / "locked.dll");
  put("ok.dll", "a");
  server->set_manifest(R"({"locked.dll": ")" + MD5_A + R"(", "ok.dll": ")" + MD5_A + R"("})");
  auto recs = run(Language::ru);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().status, "Проблем: 1 (нет файлов: 0). Запусти обновление.");
}

// The two "00" entries match no file: one path has other content and the other was never created.
// Both must be left out of the count, the total and the per-file records, hence four records for
// two files. The manifest here also nests its paths under "files".
TEST_F(VerificationTest, UpperCaseDigestsEmptyFilesAndLocalOnlyPaths) {
  put("up.dll", "a");
  put("empty.txt", "");
  put("cfg/keys.cfg", "player's own");
  std::string upper = MD5_A;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  server->set_manifest(R"({"files": {"up.dll": ")" + upper + R"(", "empty.txt": ")" + MD5_EMPTY +
                       R"(", "cfg/keys.cfg": "00", "BepInEx/config/x.cfg": "00"}})");
  auto recs = run(Language::en);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs.back(), record("All files OK (2)", 100, Stage::ReadyToPlay, true));
}

TEST_F(VerificationTest, FailuresBeforeTheLoopEndTheRunAtOnce) {
  std::string refused;
  {
    // Port 0 lets the system pick a free port. The probe closes at the end of this block, so
    // nothing listens there when the run connects.
    auto probe = platform::TcpServerSocket::listen_loopback(0);
    ASSERT_TRUE(probe.ok());
    refused = "http://127.0.0.1:" + std::to_string(probe->port());
  }
  auto no_server = run(Language::en, {refused});
  ASSERT_EQ(no_server.size(), 2u);
  EXPECT_EQ(no_server[0], record("Verifying files...", 0, Stage::VerifyingFiles));
  const std::string& text = no_server[1].status;
  // rfind with position 0 is a starts-with test. The text after the address is left open, and the
  // message is Russian although the run is in English.
  EXPECT_EQ(text.rfind("Нет связи с сервером обновлений. " + refused + ": ", 0), 0u) << text;
  EXPECT_EQ(no_server[1], record(text, 100, Stage::VerifyingFiles, true, text));

  struct Case {
    std::string manifest, error_start;
  } cases[] = {
      {R"({"cfg/a.cfg": "00", "x/.version": "00"})", "Manifest пустой или не содержит файлов"},
      {R"({"a": )", "Некорректный manifest: "},
      {R"({"../evil.dll": "00"})", "Опасный путь в manifest: ../evil.dll"},
  };
  // The same server serves each manifest in turn. In the first case both entries are left out of
  // the check, so a manifest with entries still counts as empty.
  for (const auto& c : cases) {
    server->set_manifest(c.manifest);
    auto recs = run(Language::ru);
    ASSERT_EQ(recs.size(), 2u) << c.manifest;
    EXPECT_EQ(recs[1].status.rfind(c.error_start, 0), 0u) << recs[1].status;
    EXPECT_EQ(recs[1].error, recs[1].status);
    EXPECT_TRUE(recs[1].finished);
    EXPECT_EQ(recs[1].percent, 100);
  }
}

TEST_F(VerificationTest, NothingOnDiskChanges) {
  put("a", "b");  // wrong content
  put("extra.dll", "x");
  server->set_manifest(R"({"a": ")" + MD5_A + R"(", "missing": ")" + MD5_A + R"("})");
  auto before = test::read_file(game.path() / "a");
  auto recs = run(Language::ru);
  // Two problems: a is altered and missing is absent. extra.dll is not in the manifest, so it is
  // neither counted nor removed.
  EXPECT_EQ(recs.back().status, "Проблем: 2 (нет файлов: 1). Запусти обновление.");
  EXPECT_EQ(test::read_file(game.path() / "a"), before);
  EXPECT_TRUE(fs::exists(game.path() / "extra.dll"));
  EXPECT_FALSE(fs::exists(game.path() / "missing"));
  // The run found a wrong but never asked the server for it: verification reports and leaves the
  // download to the update.
  EXPECT_EQ(server->count("GET", "/files/a"), 0);
}

}  // namespace
}  // namespace kest
