// A release published while a player's update runs: the run asks for each
// file by its digest address, and when what comes is not the planned file (or
// the store no longer has it) it reads the signed documents again and follows
// the server to the newer release, a bounded number of times. Each run ends
// with a folder of one release, or with an error that loses nothing. Through
// the fault server on loopback, which can switch its publication the moment a
// request arrives, and keep past releases in a digest store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "cdn/block_digests.h"
#include "cdn/block_index.h"
#include "cdn/file_list.h"
#include "core/md5.h"
#include "platform/disk.h"
#include "platform/paths.h"
#include "support/content_server.h"
#include "support/test_publisher.h"
#include "support/test_support.h"
#include "update/update_run.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::ContentServer;
using test::LoggedRequest;
using test::ScopedEnv;
using test::TempDir;
using test::TestPublisher;

constexpr std::uint64_t FIRST_AT = 1'700'000'000;
constexpr const char* kReplanned = "Вышла новая версия: обновляем до неё";
constexpr const char* kStillMoving = "Сервер обновлений всё время публикует новые версии. Запустите обновление позже.";
constexpr const char* kReplannedEn = "A new release came out: updating to it";
constexpr const char* kStillMovingEn =
    "The update server kept publishing new releases during the update. Run the update again later.";

using Files = std::map<std::string, std::string>;  // manifest path → bytes

std::string sha256_of(const std::string& bytes) { return text_sha256(bytes).value(); }

std::string manifest_of(const Files& files) {
  std::string s = "{";
  for (const auto& [path, bytes] : files)
    s += (s.size() > 1 ? ",\"" : "\"") + path + "\":\"" + md5_bytes(bytes).value() + "\"";
  return s + "}";
}

// A release: its files and the time its documents are signed with.
struct Release {
  Files files;
  std::uint64_t at = FIRST_AT;
};

class ReleaseMovedTest : public ::testing::Test {
 public:
  TempDir tmp;
  TempDir served;
  TempDir root;
  ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};
  fs::path game = root.path() / "Rust";
  fs::path data = root.path() / "data";
  fs::path store = root.path() / "store";
  ContentServer server{served.path()};
  TestPublisher publisher;
  bool keys = true;  // the launcher holds the publisher's key
  Language language = Language::ru;

  // The game folder before any run: an older version of every file.
  const Files installed{{"a.bin", "a v0"}, {"b.bin", "b v0"}, {"c.bin", "c v0"}};
  // The release the run plans with, and the one published while it runs: a.bin
  // stays, b.bin and c.bin change, d.bin is new.
  const Release first{{{"a.bin", "a v1"}, {"b.bin", "b v1"}, {"c.bin", "c v1"}}, FIRST_AT};
  const Release second{{{"a.bin", "a v1"}, {"b.bin", "b v2"}, {"c.bin", "c v2"}, {"d.bin", "d v2"}}, FIRST_AT + 600};

  void SetUp() override {
    fs::create_directories(data);
    for (const auto& [path, bytes] : installed) write(game / u8path(path), bytes);
  }

  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    test::write_file(file, bytes);
  }

  // The release becomes the server's publication: its files at their paths,
  // signed documents (manifest, configuration, list of files), and, when
  // `into_store`, its files in the digest store beside the earlier releases'.
  void publish(const Release& release, bool into_store = true) {
    for (const auto& [path, bytes] : release.files) {
      const fs::path at = served.path() / u8path(path);
      // Only what changed is written: a file being served is never rewritten
      // with its own bytes.
      std::error_code ec;
      if (!fs::exists(at, ec) || test::read_file(at) != bytes) write(at, bytes);
      if (into_store) {
        const std::string h = sha256_of(bytes);
        write(store / h.substr(0, 2) / h, bytes);
      }
    }
    const std::string manifest = manifest_of(release.files);
    TestPublisher at_time = publisher;
    at_time.now = release.at;
    at_time.serve_manifest(server, manifest);
    at_time.serve_config(server, "{}");
    at_time.serve_file_list(server, manifest, release.files);
  }

  // `publication` runs with every request before it is answered; no request
  // is answered while it runs, so that no one sees half a publication.
  std::mutex publishing;
  void on_request(std::function<void(const LoggedRequest&)> publication) {
    server.set_request_hook([this, publication = std::move(publication)](const LoggedRequest& r) {
      std::lock_guard lock(publishing);
      if (publication) publication(r);
    });
  }
  // The server switches to `next` when the first GET of a file arrives, before
  // it answers it.
  void publish_on_first_get(Release next) {
    auto switched = std::make_shared<std::atomic<bool>>(false);
    on_request([this, next, switched](const LoggedRequest& r) {
      if (r.method == "GET" && r.path.rfind("/files/", 0) == 0 && !switched->exchange(true)) publish(next);
    });
  }
  // The game folder as before any run, and no memory of earlier runs.
  void reset() {
    server.set_request_hook({});
    fs::remove_all(game);
    fs::remove_all(data);
    fs::create_directories(data);
    for (const auto& [path, bytes] : installed) write(game / u8path(path), bytes);
  }

  PublisherTrust trust() const { return keys ? publisher.trust(data / "trust.json") : PublisherTrust{}; }

  UpdateSystem env() {
    UpdateSystem e;
    e.build_client = [](std::string_view version) -> Result<ContentClient> {
      auto c = build_content_client(version);
      if (c.ok()) c->sleep = [](std::chrono::milliseconds) {};
      return c;
    };
    e.bases = [this](const LauncherSettings&) { return std::vector<std::string>{server.base_url()}; };
    e.is_elevated = [] { return false; };
    e.is_update_helper = [] { return false; };
    e.probe_writable = [](const fs::path& p) { return probe_writable(p); };
    e.run_elevated_update = [](const fs::path&, std::optional<std::uint64_t>) -> Result<std::uint32_t> {
      return fail("no elevation expected");
    };
    e.available_bytes = [](const fs::path& p) { return platform::available_disk_bytes(p); };
    e.publisher_trust = [t = trust()] { return t; };
    e.data_folder = [folder = data]() -> Result<fs::path> { return folder; };
    return e;
  }

  std::vector<RunProgress> run() {
    auto [tx, rx] = make_channel<RunProgress>();
    LauncherSettings settings;
    settings.language = language;
    run_update(std::move(tx), game, settings, env());
    std::vector<RunProgress> records;
    while (auto r = rx.recv()) records.push_back(*r);
    EXPECT_FALSE(records.empty());
    if (!records.empty()) { EXPECT_TRUE(records.back().finished); }
    return records;
  }

  // Every file of the game folder (nothing else is there).
  Files folder() const {
    Files files;
    for (const auto& item : fs::recursive_directory_iterator(game))
      if (item.is_regular_file()) files[path_utf8(item.path().lexically_relative(game))] = test::read_file(item.path());
    return files;
  }

  static int count_status(const std::vector<RunProgress>& records, const std::string& status) {
    int n = 0;
    for (const RunProgress& r : records) n += r.status == status ? 1 : 0;
    return n;
  }

  // Whether the rollback memory refuses a manifest published at `at`.
  bool memory_refuses(std::uint64_t at) const {
    const std::string manifest = manifest_of(first.files);
    TestPublisher then = publisher;
    then.now = at;
    return !check_signed_document(publisher.trust(data / "trust.json"), MANIFEST_DOCUMENT, manifest,
                                  then.signature(manifest, MANIFEST_DOCUMENT))
                .ok();
  }

  // GETs of a file's bytes, with the query they carried.
  std::vector<std::string> file_gets() const {
    std::vector<std::string> out;
    for (const LoggedRequest& r : server.requests())
      if (r.method == "GET" && r.path.rfind("/files/", 0) == 0) out.push_back(r.target);
    return out;
  }
};

// The publication lands between the plan and the download of a changed file.
// A server without a store serves the new bytes at the plain path: they do not
// match, the run reads the documents again and finishes on the new release. An
// origin with a store serves the planned bytes at their digest address: the run
// finishes on the release it planned, and the next run updates. A store that
// already dropped the planned release answers 404: the run follows the server.
TEST_F(ReleaseMovedTest, PublicationDuringTheRunEndsWithAFolderOfOneRelease) {
  struct Case {
    const char* name;
    bool keys;
    bool store;        // the server answers digest addresses from its store
    bool keeps_first;  // the store still holds the planned release
    bool ends_on_second;
  } cases[] = {
      {"no store, signed", true, false, false, true},
      {"no store, unsigned", false, false, false, true},
      {"store, signed", true, true, true, false},
      {"store, unsigned", false, true, true, false},
      {"store without the planned release, signed", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fs::remove_all(store);
    server.set_store_folder(c.store ? std::optional<fs::path>(store) : std::nullopt);
    keys = c.keys;

    publish(first, c.keeps_first);
    publish_on_first_get(second);
    const std::size_t before = server.requests().size();
    const auto records = run();
    ASSERT_FALSE(records.empty());
    EXPECT_FALSE(records.back().error) << records.back().status;
    const Release& landed = c.ends_on_second ? second : first;
    EXPECT_EQ(folder(), landed.files);
    EXPECT_EQ(records.back().status, "Обновлено файлов: " + std::to_string(landed.files.size()));
    EXPECT_EQ(count_status(records, kReplanned), c.ends_on_second ? 1 : 0);
    if (c.keys) { EXPECT_EQ(memory_refuses(landed.at - 1), true) << "the accepted publication is remembered"; }
    if (c.keys && !c.ends_on_second) { EXPECT_FALSE(memory_refuses(second.at - 1)); }
    // Every file was asked for by the digest of the release then planned.
    std::set<std::string> digests;
    for (const Release* r : {&first, &second})
      for (const auto& [path, bytes] : r->files) digests.insert("/files/" + path + "?sha256=" + sha256_of(bytes));
    const auto gets = file_gets();
    for (std::size_t i = 0; i < gets.size(); ++i)
      if (i >= before) { EXPECT_TRUE(digests.count(gets[i])) << gets[i]; }

    if (!c.ends_on_second) {
      // The next run finds the new release and takes it.
      const auto next = run();
      ASSERT_FALSE(next.empty());
      EXPECT_FALSE(next.back().error) << next.back().status;
      EXPECT_EQ(folder(), second.files);
      if (c.keys) { EXPECT_TRUE(memory_refuses(second.at - 1)); }
    }
  }
}

// A server that publishes again at every download of a file: the run follows it
// three times, then ends with a clear error. Nothing is lost: every file is the
// player's old one or a checked file of a release, and nothing else is left.
TEST_F(ReleaseMovedTest, AReleaseMovingOnPastTheBoundEndsTheRunLosingNothing) {
  struct Case {
    bool keys;
    Language language;
    const char* replanned;
    const char* still_moving;
  } cases[] = {{true, Language::ru, kReplanned, kStillMoving}, {false, Language::en, kReplannedEn, kStillMovingEn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys ? "signed" : "unsigned");
    reset();
    keys = c.keys;
    language = c.language;
    publish(first, false);
    auto published = std::make_shared<int>(1);
    on_request([this, published](const LoggedRequest& r) {
      if (r.method != "GET" || r.path != "/files/b.bin") return;
      const int n = ++*published;
      Release next = first;
      next.files["b.bin"] = "b v" + std::to_string(n);
      next.at = FIRST_AT + static_cast<std::uint64_t>(n) * 60;
      publish(next, false);
    });
    const auto records = run();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().error, std::optional<std::string>(c.still_moving));
    EXPECT_EQ(count_status(records, c.replanned), 3);
    EXPECT_GE(records.back().files_to_fetch, 1u);
    const Files now = folder();
    EXPECT_EQ(now.size(), installed.size()) << "no file of the game folder is gone, none is left beside them";
    EXPECT_EQ(now.at("a.bin"), "a v1");
    EXPECT_EQ(now.at("b.bin"), "b v0") << "never a file that differs from its release";
    EXPECT_EQ(now.at("c.bin"), "c v0") << "b.bin comes first";
    if (keys) { EXPECT_TRUE(memory_refuses(FIRST_AT + 4 * 60)) << "the releases followed are remembered"; }
  }
  server.set_request_hook({});
}

// The documents did not move on: the bytes that came are simply wrong, and the
// run ends as it always did, after reading the documents once more.
TEST_F(ReleaseMovedTest, SameManifestStillGivesTheHashMismatch) {
  publish(first, false);
  on_request([this](const LoggedRequest& r) {
    if (r.method == "GET" && r.path == "/files/b.bin") write(served.path() / "b.bin", "b tampered");
  });
  const auto records = run();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().error, std::optional<std::string>("Хеш не совпал: b.bin"));
  EXPECT_EQ(count_status(records, kReplanned), 0);
  EXPECT_EQ(server.count("GET", "/api/manifest"), 2) << "the documents were read again";
  EXPECT_EQ(folder().at("b.bin"), "b v0");
}

// A manifest read again whose signature fails, or that is older than the one
// the run accepted, is refused: no downgrade, no re-plan, and the mismatch is
// the run's end.
TEST_F(ReleaseMovedTest, ARereadManifestThatFailsItsChecksIsRefused) {
  struct Case {
    const char* name;
    std::function<void(ReleaseMovedTest&)> publish;
  } cases[] = {
      {"signature of another manifest",
       [](ReleaseMovedTest& t) {
         t.publish(t.second, false);
         t.server.set_document("/api/manifest.minisig",
                               t.publisher.signature(manifest_of(t.first.files), MANIFEST_DOCUMENT, t.second.at));
       }},
      {"older publication",
       [](ReleaseMovedTest& t) {
         Release older = t.second;
         older.at = FIRST_AT - 600;
         t.publish(older, false);
       }},
      {"list of files of another manifest",
       [](ReleaseMovedTest& t) {
         t.publish(t.second, false);
         TestPublisher at = t.publisher;
         at.now = t.second.at;
         at.serve_file_list(t.server, manifest_of(t.first.files), t.second.files);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    publish(first, false);
    auto switched = std::make_shared<std::atomic<bool>>(false);
    on_request([this, &c, switched](const LoggedRequest& r) {
      if (r.method == "GET" && r.path == "/files/b.bin" && !switched->exchange(true)) c.publish(*this);
    });
    const auto records = run();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().error, std::optional<std::string>("Хеш не совпал: b.bin"));
    EXPECT_EQ(count_status(records, kReplanned), 0);
    EXPECT_EQ(folder().at("b.bin"), "b v0");
    EXPECT_FALSE(folder().count("d.bin"));
    EXPECT_TRUE(memory_refuses(FIRST_AT - 1));
    EXPECT_FALSE(memory_refuses(FIRST_AT)) << "the memory still holds the release the run accepted";
    EXPECT_FALSE(memory_refuses(second.at - 1));
  }
}

// The store lacks a file of the very release the run planned (a publisher's
// store that was never filled): the documents did not move on, so the plain
// address is the last resort, its bytes checked against the list all the same.
TEST_F(ReleaseMovedTest, AFileTheStoreLacksComesFromItsPlainAddress) {
  server.set_store_folder(store);
  publish(first, true);
  const std::string h = sha256_of(first.files.at("b.bin"));
  fs::remove(store / h.substr(0, 2) / h);
  const auto records = run();
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records.back().error) << records.back().status;
  EXPECT_EQ(folder(), first.files);
  const auto gets = file_gets();
  EXPECT_EQ(std::count(gets.begin(), gets.end(), "/files/b.bin?sha256=" + h), 1) << "a 404 there is not asked again";
  EXPECT_EQ(std::count(gets.begin(), gets.end(), "/files/b.bin"), 1);
  EXPECT_EQ(std::count(gets.begin(), gets.end(), "/files/a.bin"), 0);

  // Neither address has it: passed over as a file the server lacks, as before.
  fs::remove_all(game);
  for (const auto& [path, bytes] : installed) write(game / u8path(path), bytes);
  fs::remove(served.path() / "b.bin");
  const auto lacking = run();
  ASSERT_FALSE(lacking.empty());
  EXPECT_EQ(count_status(lacking, "Пропуск (нет на CDN): b.bin"), 1);
  EXPECT_EQ(folder().at("b.bin"), "b v0");
}

// What goes out: digest addresses where the server lists the files' digests,
// the plain "/files/{path}" of older launchers where it has no list.
TEST_F(ReleaseMovedTest, AddressFormFollowsTheListOfFiles) {
  keys = false;
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "no list");
    reset();
    publish(first, false);
    if (!listed) server.set_document("/api/files", std::nullopt);
    const std::size_t before = file_gets().size();
    const auto records = run();
    ASSERT_FALSE(records.empty());
    EXPECT_FALSE(records.back().error) << records.back().status;
    EXPECT_EQ(folder(), first.files);
    auto gets = file_gets();
    gets.erase(gets.begin(), gets.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected;
    for (const auto& [path, bytes] : first.files)
      expected.push_back("/files/" + path + (listed ? "?sha256=" + sha256_of(bytes) : std::string()));
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(gets, expected);
  }
}

// A file updated by its changed blocks through an origin whose paths already
// hold a later release: the index and every range come from the digest
// addresses of the release the run planned, and the file built is that one.
TEST_F(ReleaseMovedTest, ADeltaUpdateAsksForTheIndexAndItsBlocksByDigest) {
  std::string old_big = test::random_bytes(3 * 1024 * 1024, 5);
  std::string new_big = old_big;
  new_big.replace(1024 * 1024, 5000, test::random_bytes(5000, 6));
  reset();
  write(game / "big.assets", old_big);
  server.set_store_folder(store);
  Release planned{{{"big.assets", new_big}}, FIRST_AT};
  publish(planned, true);
  MemorySource source(new_big);
  const std::string index = encode_block_index(*build_block_index(source));
  const std::string index_sha256 = *block_index_digest(index);
  write(store / index_sha256.substr(0, 2) / index_sha256, index);
  BlockDigests listed;
  listed.sha256["big.assets"] = index_sha256;
  const std::string blocks_text = encode_block_digests(listed);
  server.set_block_digests(blocks_text);
  server.set_document("/api/blocks.minisig", publisher.signature(blocks_text, BLOCK_DIGESTS_DOCUMENT, FIRST_AT));
  // At the paths: another file and another index.
  TempDir later;
  write(later.path() / "big.assets", test::random_bytes(4096, 7));
  server.set_blocks_folder(later.path());
  write(served.path() / "big.assets", test::random_bytes(new_big.size(), 8));

  const auto records = run();
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records.back().error) << records.back().status;
  EXPECT_EQ(test::read_file(game / "big.assets"), new_big);
  int ranges = 0;
  for (const LoggedRequest& r : server.requests()) {
    if (r.path == "/blocks/big.assets") {
      EXPECT_EQ(r.target, "/blocks/big.assets?sha256=" + index_sha256);
    }
    if (r.path != "/files/big.assets") continue;
    EXPECT_EQ(r.target, "/files/big.assets?sha256=" + sha256_of(new_big));
    EXPECT_TRUE(r.headers.count("range")) << "only the changed blocks are fetched";
    ++ranges;
  }
  EXPECT_GE(ranges, 1);
  EXPECT_EQ(server.count("GET", "/blocks/big.assets"), 1);
}

}  // namespace
}  // namespace kest
