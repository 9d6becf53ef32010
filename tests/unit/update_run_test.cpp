// The update run against the in-process content server on loopback, with real
// game folders: records and their order, skipped files, clearing, stray plugins,
// digest checks, space and access checks, and the elevated branch.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <regex>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/mount.h>
#endif
#include <cerrno>
#include <cstring>

#include "cdn/download.h"
#include "cdn/block_digests.h"
#include "cdn/block_index.h"
#include "core/version.h"
#include "platform/disk.h"
#include "platform/elevation.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/content_server.h"
#include "support/file_events.h"
#include "support/test_publisher.h"
#include "support/test_support.h"
#include "unprivileged.h"
#include "update/update_run.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ContentServer;
using test::Fault;
using test::ScopedEnv;
using test::TempDir;

std::string md5_hex(const std::string& bytes) {
  platform::Md5 md5;
  md5.update(bytes.data(), bytes.size());
  auto digest = md5.finish();
  std::string out;
  for (auto b : digest.value()) {
    static const char* hex = "0123456789abcdef";
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string status_list(const std::vector<RunProgress>& records) {
  std::string out;
  for (const auto& r : records) out += r.status + "\n";
  return out;
}

class UpdateRunTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TempDir served;
  TempDir root;
  ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};
  fs::path game = root.path() / "Rust";
  std::unique_ptr<ContentServer> server;
  std::map<std::string, std::string> manifest;  // path -> md5
  std::mutex pause_mutex;
  std::vector<std::chrono::milliseconds> pauses;

  // What the environment answers.
  bool elevated = false;
  bool helper = false;
  std::function<bool(const fs::path&)> probe = [](const fs::path& p) { return probe_writable(p); };
  std::function<Result<std::uint32_t>(const fs::path&)> elevation = [](const fs::path&) -> Result<std::uint32_t> {
    return fail("no elevation expected");
  };
  std::vector<fs::path> elevation_calls;
  std::vector<fs::path> probes;
  std::optional<std::uint64_t> free_bytes;  // nothing: the real volume
  // Free bytes by folder, before free_bytes; and whether two folders share a volume.
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_at;
  std::function<bool(const fs::path&, const fs::path&)> same_volume;
  bool ignore_case = false;
  // Where the run remembers digests; nothing: it remembers none.
  std::optional<fs::path> data_folder;
  std::chrono::nanoseconds settle = STAMP_SETTLE_TIME;
  // What the elevated run tells of the folders it opened to change
  // (UpdateSystem::opened_folder) and of each file it is about to place
  // (ContentClient::before_placing).
  std::function<void(const fs::path& folder)> opened_hook;
  std::function<void(const fs::path& temporary, const fs::path& checked)> placing_hook;

  void SetUp() override {
    fs::create_directories(game);
    server = std::make_unique<ContentServer>(served.path());
  }

  // A file the server has and lists.
  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    test::write_file(file, bytes);
  }
  void publish(const std::string& path, const std::string& bytes) {
    write(served.path() / u8path(path), bytes);
    manifest[path] = md5_hex(bytes);
    published[path] = bytes;
  }
  std::map<std::string, std::string> published;  // path -> bytes
  // The server also lists every published file's length and SHA-256.
  void serve_file_list() {
    server->set_manifest(manifest_text());
    server->set_document("/api/files", test::TestPublisher::file_list_text(manifest_text(), published));
  }
  void put(const std::string& path, const std::string& bytes) { write(game / u8path(path), bytes); }
  // A case of a table begins with an empty game folder, a manifest that lists
  // nothing and a server without faults.
  void start_case() {
    fs::remove_all(game);
    fs::create_directories(game);
    manifest.clear();
    server->clear_faults();
  }
  std::string on_disk(const std::string& path) { return test::read_file(game / u8path(path)); }
  bool exists(const std::string& path) { return fs::exists(game / u8path(path)); }

  std::string manifest_text() const {
    std::string s = "{";
    for (const auto& [k, v] : manifest) s += (s.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
    return s + "}";
  }

  UpdateSystem env() {
    UpdateSystem e;
    e.build_client = [this](std::string_view version) -> Result<ContentClient> {
      auto c = build_content_client(version);
      if (!c.ok()) return c;
      c->sleep = [this](std::chrono::milliseconds d) {
        std::lock_guard lock(pause_mutex);
        pauses.push_back(d);
      };
      c->jitter = [] { return 0.5; };  // the growing pauses without their spread
      c->before_placing = [this](const fs::path& temporary, const fs::path& checked) {
        if (placing_hook) placing_hook(temporary, checked);
      };
      return c;
    };
    e.opened_folder = [this](const fs::path& folder) {
      if (opened_hook) opened_hook(folder);
    };
    e.bases = [this](const LauncherSettings&) { return std::vector<std::string>{server->base_url()}; };
    e.is_elevated = [this] { return elevated; };
    e.is_update_helper = [this] { return helper; };
    e.probe_writable = [this](const fs::path& p) {
      probes.push_back(p);
      return probe(p);
    };
    e.run_elevated_update = [this](const fs::path& p, std::optional<std::uint64_t>) {
      elevation_calls.push_back(p);
      return elevation(p);
    };
    e.available_bytes = [this](const fs::path& p) {
      if (free_at)
        if (auto free = free_at(p)) return free;
      return free_bytes ? free_bytes : platform::available_disk_bytes(p);
    };
    e.same_volume = same_volume;
    e.file_names_ignore_case = ignore_case;
    if (data_folder) e.data_folder = [folder = *data_folder]() -> Result<fs::path> { return folder; };
    e.stamp_settle_time = settle;
    return e;
  }

  std::vector<RunProgress> run(bool access_check = false, bool set_manifest = true) {
    if (set_manifest) server->set_manifest(manifest_text());
    auto [tx, rx] = make_channel<RunProgress>();
    if (access_check)
      run_update_with_access_check(std::move(tx), game, LauncherSettings{}, env());
    else
      run_update(std::move(tx), game, LauncherSettings{}, env());
    std::vector<RunProgress> records;
    while (auto r = rx.recv()) records.push_back(*r);
    return records;
  }

  // The records without the download meter's byte-progress ones.
  static std::vector<RunProgress> steps(const std::vector<RunProgress>& records) {
    std::vector<RunProgress> out;
    for (const auto& r : records)
      if (r.status.find(" · ") == std::string::npos) out.push_back(r);
    return out;
  }

  static void expect_well_formed(const std::vector<RunProgress>& records) {
    ASSERT_FALSE(records.empty());
    for (std::size_t i = 0; i + 1 < records.size(); ++i) EXPECT_FALSE(records[i].finished) << i;
    EXPECT_TRUE(records.back().finished);
    if (records.back().error) return;  // an error record resets the stage
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
      EXPECT_LE(records[i].stage, records[i + 1].stage) << records[i].status << " -> " << records[i + 1].status;
    for (const auto& r : records) EXPECT_NE(r.stage, Stage::PreparingFiles);
  }

  // `files_left`: the planned files a failed run did not put in place.
  static RunProgress error_record(const std::string& text, std::uint64_t files_left = 0) {
    RunProgress r;
    r.status = text;
    r.error = text;
    r.finished = true;
    r.files_to_fetch = files_left;
    return r;
  }
};

TEST_F(UpdateRunTest, NothingToUpdateChecksOnlyAndTouchesNothing) {
  publish("RustClient.exe", "client");
  publish("BepInEx/plugins/Kest.dll", "plugin");
  put("RustClient.exe", "client");
  put("BepInEx/plugins/Kest.dll", "plugin");
  put("BepInEx/cache/keep.dat", "cache");
  server->set_config(R"({"clearBeforeUpdate": ["BepInEx/cache"]})");

  // The plan's pass reports how far its reading has come; those records aside:
  const auto records = steps(run());
  expect_well_formed(records);
  ASSERT_EQ(records.size(), 3u) << status_list(records);
  EXPECT_EQ(records[0].status, "Проверка обновлений...");
  EXPECT_EQ(records[0].stage, Stage::CheckingClient);
  EXPECT_EQ(records[1].status, "Финальная проверка файлов...");
  EXPECT_EQ(records[1].percent, 99);
  EXPECT_EQ(records[1].stage, Stage::VerifyingFiles);
  RunProgress final_record;
  final_record.status = "Все файлы актуальны!";
  final_record.percent = 100;
  final_record.stage = Stage::ReadyToPlay;
  final_record.finished = true;
  EXPECT_EQ(records[2], final_record);
  EXPECT_TRUE(probes.empty()) << "no write probe";
  EXPECT_EQ(server->count("HEAD", "/files/RustClient.exe"), 0) << "no space estimate";
  EXPECT_EQ(on_disk("BepInEx/cache/keep.dat"), "cache") << "no clearing";
}

TEST_F(UpdateRunTest, EmptyFolderReachesThePublishedStateAndLocalFilesStay) {
  const std::string big = pattern(3 * ONE_MIB + 17, 1);
  publish("RustClient_Data/big.assets", big);
  publish("RustClient.exe", "client v2");
  publish("BepInEx/plugins/my mod+.dll", "plugin");
  put("RustClient.exe", "client v1");
  put("cfg/client.cfg", "my binds");
  put("BepInEx/config/Kest.cfg", "my settings");
  manifest["cfg/client.cfg"] = md5_hex("server binds");  // local-only: never touched

  const auto records = run();
  expect_well_formed(records);
  const auto& last = records.back();
  ASSERT_FALSE(last.error) << *last.error;
  EXPECT_EQ(last.status, "Обновлено файлов: 3");
  EXPECT_EQ(last.files_updated, 3u);
  EXPECT_EQ(last.percent, 100);
  const std::uint64_t total = big.size() + 9 + 6;
  EXPECT_EQ(last.bytes_done, total);
  EXPECT_GE(last.bytes_total, total);
  EXPECT_EQ(on_disk("RustClient_Data/big.assets"), big);
  EXPECT_EQ(on_disk("RustClient.exe"), "client v2");
  EXPECT_EQ(on_disk("BepInEx/plugins/my mod+.dll"), "plugin");
  EXPECT_EQ(on_disk("cfg/client.cfg"), "my binds");
  EXPECT_EQ(on_disk("BepInEx/config/Kest.cfg"), "my settings");
  EXPECT_GE(server->count("GET", "/files/RustClient_Data/big.assets"), 4) << "fetched in ranges";

  const auto s = steps(records);
  const std::vector<std::string> expected = {
      "Проверка обновлений...",
      "Проверка места на диске...",
      "Найдено файлов для обновления: 3",
      "Загрузка (1/3): BepInEx/plugins/my mod+.dll",
      "Проверка: BepInEx/plugins/my mod+.dll",
      "Проверка: BepInEx/plugins/my mod+.dll",
      "Загрузка (2/3): RustClient.exe",
      "Проверка: RustClient.exe",
      "Проверка: RustClient.exe",
      "Загрузка (3/3): RustClient_Data/big.assets",
      "Проверка: RustClient_Data/big.assets",
      "Проверка: RustClient_Data/big.assets",
      "Финальная проверка файлов...",
      "Обновлено файлов: 3",
  };
  ASSERT_EQ(s.size(), expected.size()) << status_list(s);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s[i].status, expected[i]) << i;
  EXPECT_EQ(s[2].stage, Stage::DownloadingUpdate);
  // HEAD gave all three lengths: the bar follows bytes, so the two small files
  // are a sliver of it (plus whatever of the large one came meanwhile, fetched
  // ahead) and it never goes back; the large file placed fills it to 99.
  for (std::size_t i = 4; i < 11; ++i) EXPECT_LE(s[i].percent, s[i + 1].percent) << i;
  EXPECT_EQ(s[10].percent, 99);
  EXPECT_EQ(s[11].percent, 99);
  EXPECT_EQ(s[11].bytes_done, total);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const RunProgress& r) { return r.status.starts_with("Загрузка (3/3): RustClient_Data/big.assets · "); }))
      << "byte progress of the large file";
  EXPECT_TRUE(fs::is_empty(tmp.path() / "KestLauncher")) << "no temporary file left";
}


TEST_F(UpdateRunTest, OldLargeFilesAreUpdatedByTheirChangedBlocksWithTheSameRecords) {
  TempDir blocks;
  server->set_blocks_folder(blocks.path());
  BlockDigests listed;
  const auto index = [&](const std::string& path, const std::string& bytes) {
    MemorySource source(bytes);
    const std::string encoded = encode_block_index(*build_block_index(source));
    write(blocks.path() / u8path(path), encoded);
    listed.sha256[path] = *block_index_digest(encoded);
    server->set_block_digests(encode_block_digests(listed));
  };
  // A little changed (delta), wholly changed (the whole file), unchanged (not planned).
  const std::string old_a = pattern(3 * ONE_MIB + 5, 11);
  std::string new_a = old_a;
  new_a.insert(2000, pattern(1024, 12));
  new_a[2 * ONE_MIB] ^= 1;
  const std::string new_b = pattern(2 * ONE_MIB + 9, 13);
  const std::string same = pattern(ONE_MIB + 3, 14);
  publish("RustClient_Data/a.assets", new_a);
  publish("RustClient_Data/b.assets", new_b);
  publish("RustClient_Data/same.assets", same);
  for (const auto& [path, bytes] : {std::pair{"RustClient_Data/a.assets", new_a}, std::pair{"RustClient_Data/b.assets", new_b},
                                    std::pair{"RustClient_Data/same.assets", same}})
    index(path, bytes);
  put("RustClient_Data/a.assets", old_a);
  put("RustClient_Data/b.assets", pattern(2 * ONE_MIB + 9, 15));
  put("RustClient_Data/same.assets", same);

  const auto records = run();
  expect_well_formed(records);
  ASSERT_FALSE(records.back().error) << *records.back().error;
  EXPECT_EQ(records.back().status, "Обновлено файлов: 2");
  EXPECT_EQ(records.back().bytes_done, new_a.size() + new_b.size());
  EXPECT_EQ(on_disk("RustClient_Data/a.assets"), new_a);
  EXPECT_EQ(on_disk("RustClient_Data/b.assets"), new_b);
  const auto s = steps(records);
  const std::vector<std::string> expected = {
      "Проверка обновлений...",
      "Проверка места на диске...",
      "Найдено файлов для обновления: 2",
      "Загрузка (1/2): RustClient_Data/a.assets",
      "Проверка: RustClient_Data/a.assets",
      "Проверка: RustClient_Data/a.assets",
      "Загрузка (2/2): RustClient_Data/b.assets",
      "Проверка: RustClient_Data/b.assets",
      "Проверка: RustClient_Data/b.assets",
      "Финальная проверка файлов...",
      "Обновлено файлов: 2",
  };
  ASSERT_EQ(s.size(), expected.size()) << status_list(s);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s[i].status, expected[i]) << i;
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const RunProgress& r) {
    return r.status.starts_with("Загрузка (1/2): RustClient_Data/a.assets · 3.0/3.0 МБ · ");
  })) << status_list(records);
  // a: its index and two 4 KiB blocks; b: its index, then the whole file in four ranges.
  EXPECT_EQ(server->count("GET", "/blocks/RustClient_Data/a.assets"), 1);
  std::uint64_t a_ranges = 0;
  for (auto& r : server->requests()) {
    if (r.method != "GET" || r.path != "/files/RustClient_Data/a.assets") continue;
    ++a_ranges;
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(r.headers["range"].c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2);
    EXPECT_EQ(last - first + 1, 4096u);
  }
  EXPECT_EQ(a_ranges, 2u);
  EXPECT_EQ(server->count("GET", "/blocks/RustClient_Data/b.assets"), 1);
  EXPECT_EQ(server->count("GET", "/files/RustClient_Data/b.assets"), 4);
  EXPECT_EQ(server->count("GET", "/blocks/RustClient_Data/same.assets"), 0);
  EXPECT_EQ(server->count("GET", "/files/RustClient_Data/same.assets"), 0);
  // The list of indexes once for the run, both indexes checked against it.
  EXPECT_EQ(server->count("GET", "/api/blocks"), 1);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(fs::is_empty(tmp.path() / "KestLauncher")) << "no temporary file left";
}

// An index is used only as the server's list of indexes names it: an altered
// index (here one that would steer an old block into the new file), an unlisted
// one, or no usable list makes the file come whole, in the same try, with the
// run's texts unchanged.
TEST_F(UpdateRunTest, AnIndexTheListDoesNotVouchForIsNotUsed) {
  const std::string old_a = pattern(3 * ONE_MIB + 5, 21);
  std::string new_a = old_a;
  new_a[2 * ONE_MIB] ^= 1;
  const auto encoded = [](const std::string& bytes) {
    MemorySource source(bytes);
    return encode_block_index(*build_block_index(source));
  };
  const std::string good = encoded(new_a);
  std::string steering = new_a;
  steering.replace(0, 4096, old_a.substr(4096, 4096));
  const std::string altered = encoded(steering);
  const auto list_of = [](const std::string& path, const std::string& index) {
    BlockDigests d;
    d.sha256[path] = *block_index_digest(index);
    return encode_block_digests(d);
  };
  const std::string rel = "RustClient_Data/a.assets";
  struct Case {
    const char* name;
    std::string served_index;
    std::optional<std::string> list;  // none: 404
  };
  const std::vector<Case> cases = {
      {"altered index", altered, list_of(rel, good)},
      {"index not listed", good, list_of("RustClient_Data/other.assets", good)},
      {"no list", good, std::nullopt},
      {"list not JSON", good, std::string("<html>")},
      {"list with a bad digest", good, std::string(R"({"indexes": {"RustClient_Data/a.assets": "ABC"}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir blocks;
    server = std::make_unique<ContentServer>(served.path());
    server->set_blocks_folder(blocks.path());
    if (c.list) server->set_block_digests(*c.list);
    publish(rel, new_a);
    fs::create_directories((blocks.path() / u8path(rel)).parent_path());
    write(blocks.path() / u8path(rel), c.served_index);
    put(rel, old_a);
    const auto records = run();
    expect_well_formed(records);
    ASSERT_FALSE(records.back().error) << *records.back().error;
    EXPECT_EQ(records.back().status, "Обновлено файлов: 1");
    EXPECT_EQ(on_disk(rel), new_a);
    EXPECT_EQ(server->count("GET", "/blocks/" + rel), 1);
    EXPECT_EQ(server->count("GET", "/api/blocks"), 1);
    // The whole file in four ranges, none of them a block.
    EXPECT_EQ(server->count("GET", "/files/" + rel), 4);
    for (auto& r : server->requests()) {
      if (r.path != "/files/" + rel || r.method != "GET") continue;
      std::uint64_t first = 0, last = 0;
      ASSERT_EQ(std::sscanf(r.headers["range"].c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2);
      EXPECT_GT(last - first + 1, ONE_MIB / 2);
    }
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(fs::is_empty(tmp.path() / "KestLauncher")) << "no temporary file left";
  }
}

// With publisher keys the list of indexes counts only with the publisher's
// signature of it: otherwise every file comes whole, and the run still succeeds.
TEST_F(UpdateRunTest, WithPublisherKeysOnlyASignedListOfIndexesIsUsed) {
  const std::string old_a = pattern(3 * ONE_MIB + 5, 31);
  std::string new_a = old_a;
  new_a[2 * ONE_MIB] ^= 1;
  MemorySource source(new_a);
  const std::string index = encode_block_index(*build_block_index(source));
  const std::string rel = "RustClient_Data/a.assets";
  BlockDigests d;
  d.sha256[rel] = *block_index_digest(index);
  const std::string list = encode_block_digests(d);
  test::TestPublisher publisher, stranger;
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // none: 404
    int file_gets;                         // 1: the changed block; 4: the whole file in four ranges
  };
  const std::vector<Case> cases = {
      {"signed by the publisher", publisher.signature(list, "blocks.json"), 1},
      {"no signature", std::nullopt, 4},
      {"signed by another key", stranger.signature(list, "blocks.json"), 4},
      {"the publisher's signature of another document", publisher.signature(list, "manifest.json"), 4},
      {"the publisher's signature of another list", publisher.signature(list + " ", "blocks.json"), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir blocks;
    server = std::make_unique<ContentServer>(served.path());
    server->set_blocks_folder(blocks.path());
    publish(rel, new_a);
    write(blocks.path() / u8path(rel), index);
    put(rel, old_a);
    publisher.serve_manifest(*server, manifest_text());
    publisher.serve_config(*server, "{}");
    server->set_block_digests(list);
    server->set_document("/api/blocks.minisig", c.signature);
    std::vector<RunProgress> records;
    {
      auto [tx, rx] = make_channel<RunProgress>();
      UpdateSystem e = env();
      const PublisherTrust trust = publisher.trust();
      e.publisher_trust = [trust] { return trust; };
      run_update(std::move(tx), game, LauncherSettings{}, e);
      while (auto r = rx.recv()) records.push_back(*r);
    }
    expect_well_formed(records);
    ASSERT_FALSE(records.back().error) << *records.back().error;
    EXPECT_EQ(records.back().status, "Обновлено файлов: 1");
    EXPECT_EQ(on_disk(rel), new_a);
    EXPECT_EQ(server->count("GET", "/api/blocks.minisig"), 1);
    EXPECT_EQ(server->count("GET", "/files/" + rel), c.file_gets);
  }
}

TEST_F(UpdateRunTest, FileTheServerLacksIsSkippedAfterAllTries) {
  publish("a.bin", "alpha");
  manifest["b.bin"] = md5_hex("beta");  // listed, never served
  put("b.bin", "stale beta");

  const auto records = run();
  expect_well_formed(records);
  const auto s = steps(records);
  const std::vector<std::string> expected = {
      "Проверка обновлений...",          "Проверка места на диске...", "Найдено файлов для обновления: 2",
      "Загрузка (1/2): a.bin",           "Проверка: a.bin",            "Проверка: a.bin",
      "Загрузка (2/2): b.bin",           "Пропуск (нет на CDN): b.bin", "Финальная проверка файлов...",
      "Обновлено файлов: 2",
  };
  ASSERT_EQ(s.size(), expected.size()) << status_list(s);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s[i].status, expected[i]) << i;
  EXPECT_EQ(s[7].percent, 99);
  EXPECT_FALSE(records.back().error);
  EXPECT_EQ(records.back().files_updated, 2u);
  EXPECT_EQ(on_disk("b.bin"), "stale beta") << "the failed tries left the old file as it was";
  EXPECT_EQ(on_disk("a.bin"), "alpha");
  std::chrono::milliseconds sum{0};
  for (auto p : pauses) sum += p;
  EXPECT_EQ(pauses.size(), 7u);
  EXPECT_EQ(sum, 16800ms);
  EXPECT_EQ(server->count("GET", "/files/b.bin"), 8);
}

TEST_F(UpdateRunTest, ClearingEmptiesListedFoldersButNeverTheGameFolder) {
  publish("RustClient.exe", "new");
  put("RustClient.exe", "old");
  put("BepInEx/cache/a.dat", "a");
  put("BepInEx/cache/sub/b.dat", "b");
  put("BepInEx/plugins/Old/c.dll", "c");
  put("cfg/keys.cfg", "keys");
  put("kestlauncher.exe", "launcher");
  server->set_config(R"({"clearBeforeUpdate": ["BepInEx/cache", ".", "./.", "./", "missing/folder", "../x",
                          "BepInEx\\plugins\\Old"]})");
  const auto records = run();
  expect_well_formed(records);
  ASSERT_FALSE(records.back().error) << *records.back().error;
  EXPECT_TRUE(fs::is_directory(game / "BepInEx" / "cache"));
  EXPECT_TRUE(fs::is_empty(game / "BepInEx" / "cache"));
  EXPECT_TRUE(fs::is_empty(game / "BepInEx" / "plugins" / "Old"));
  EXPECT_EQ(on_disk("cfg/keys.cfg"), "keys");
  EXPECT_EQ(on_disk("kestlauncher.exe"), "launcher");
  EXPECT_EQ(on_disk("RustClient.exe"), "new");
}

// Clearing a folder that holds up-to-date files of the manifest (the plan was
// made before): they come back like any planned file, and the run after has
// nothing to do.
TEST_F(UpdateRunTest, ClearingLosesNoFileOfTheManifest) {
  publish("RustClient.exe", "client v2");
  publish("BepInEx/plugins/Alpha.dll", "alpha");
  publish("BepInEx/plugins/Beta.dll", "beta");
  put("RustClient.exe", "client v1");
  put("BepInEx/plugins/Alpha.dll", "alpha");
  put("BepInEx/plugins/Beta.dll", "beta");
  put("BepInEx/plugins/Retired.dll", "retired");
  server->set_config(R"({"clearBeforeUpdate": ["BepInEx/plugins"]})");

  const auto records = run();
  expect_well_formed(records);
  ASSERT_FALSE(records.back().error) << *records.back().error;
  const auto s = steps(records);
  const std::vector<std::string> expected = {
      "Проверка обновлений...",
      "Проверка места на диске...",
      "Найдено файлов для обновления: 1",
      "Загрузка (1/3): BepInEx/plugins/Alpha.dll",
      "Проверка: BepInEx/plugins/Alpha.dll",
      "Проверка: BepInEx/plugins/Alpha.dll",
      "Загрузка (2/3): BepInEx/plugins/Beta.dll",
      "Проверка: BepInEx/plugins/Beta.dll",
      "Проверка: BepInEx/plugins/Beta.dll",
      "Загрузка (3/3): RustClient.exe",
      "Проверка: RustClient.exe",
      "Проверка: RustClient.exe",
      "Финальная проверка файлов...",
      "Обновлено файлов: 3",
  };
  ASSERT_EQ(s.size(), expected.size()) << status_list(s);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s[i].status, expected[i]) << i;
  EXPECT_EQ(s[5].percent, 33);
  EXPECT_EQ(records.back().files_updated, 3u);
  EXPECT_EQ(on_disk("BepInEx/plugins/Alpha.dll"), "alpha");
  EXPECT_EQ(on_disk("BepInEx/plugins/Beta.dll"), "beta");
  EXPECT_EQ(on_disk("RustClient.exe"), "client v2");
  EXPECT_FALSE(exists("BepInEx/plugins/Retired.dll"));

  // The runs after it find nothing to do: no file is missing, none downloaded.
  const int gets = server->count("GET", "/files/BepInEx/plugins/Alpha.dll") +
                   server->count("GET", "/files/BepInEx/plugins/Beta.dll") +
                   server->count("GET", "/files/RustClient.exe");
  for (int again = 0; again < 2; ++again) {
    const auto next = steps(run());
    expect_well_formed(next);
    EXPECT_EQ(next.back().status, "Все файлы актуальны!");
    EXPECT_EQ(next.size(), 3u) << status_list(next);
  }
  EXPECT_EQ(server->count("GET", "/files/BepInEx/plugins/Alpha.dll") +
                server->count("GET", "/files/BepInEx/plugins/Beta.dll") +
                server->count("GET", "/files/RustClient.exe"),
            gets);
}

// The run never reports success with a listed file missing: two keys name one
// file, the first is put in place, the server lacks the second, whose failed
// tries delete the file again.
// Part and ".kestpart" files that interrupted runs left in the temporary folder
// go at the start of a run; those written lately (another launcher's download)
// and other files stay.
TEST_F(UpdateRunTest, RunStartRemovesWhatInterruptedRunsLeftInTheTemporaryFolder) {
  publish("a.bin", "alpha");
  put("a.bin", "alpha");
  const fs::path temp = tmp.path() / "KestLauncher";
  fs::create_directories(temp);
  const auto now = fs::file_time_type::clock::now();
  const std::pair<const char*, bool> files[] = {
      {"0123456789abcdef0123456789abcdef.2.part", false},
      {"big.assets_0123456789abcdef0123456789abcdef.kestpart", false},
      {"fresh.dll_fedcba9876543210fedcba9876543210.kestpart", true},
      {"notes.txt", true},
  };
  for (const auto& [name, stays] : files) {
    test::write_file(temp / name, "x");
    if (std::string(name).starts_with("fresh")) continue;
    fs::last_write_time(temp / name, now - std::chrono::hours(3));
  }
  const auto records = run();
  ASSERT_FALSE(records.back().error) << *records.back().error;
  for (const auto& [name, stays] : files) EXPECT_EQ(fs::exists(temp / name), stays) << name;
}

TEST_F(UpdateRunTest, ClearingNeverTakesTheGameFolderEvenWhenAskedDirectly) {
  put("RustClient.exe", "client");
  put("cfg/keys.cfg", "keys");
  for (const char* path : {".", "./.", "./", ".\\.", ""}) {
    EXPECT_TRUE(clear_listed_folders(game, {path}).ok()) << path;
    EXPECT_EQ(on_disk("RustClient.exe"), "client") << path;
    EXPECT_EQ(on_disk("cfg/keys.cfg"), "keys") << path;
  }
}

TEST_F(UpdateRunTest, ClearingAListedFileFailsTheRunBeforeAnyDownload) {
  publish("RustClient.exe", "new");
  put("RustClient.exe", "old");
  put("BepInEx/cache", "I am a file");
  server->set_config(R"({"clearBeforeUpdate": ["BepInEx/cache"]})");
  const auto records = run();
  expect_well_formed(records);
  const auto& last = records.back();
  ASSERT_TRUE(last.error);
  const std::string prefix = "Не удалось открыть " + path_utf8(game / "BepInEx" / "cache") + ": ";
  EXPECT_TRUE(last.error->starts_with(prefix)) << *last.error;
  EXPECT_GT(last.error->size(), prefix.size());
  EXPECT_EQ(last, error_record(*last.error, 1));  // RustClient.exe is still to fetch
  EXPECT_EQ(on_disk("RustClient.exe"), "old");
}

TEST_F(UpdateRunTest, StrayPluginsGoAndEverythingElseStays) {
  publish("BepInEx/plugins/Kest.dll", "kest");
  publish("BepInEx/plugins/sub/Listed.dll", "listed");
  publish("RustClient.exe", "client");
  put("BepInEx/plugins/Extra.dll", "extra");
  put("BepInEx/plugins/Upper.DLL", "upper");
  put("BepInEx/plugins/deep/er/Gone.dll", "gone");
  put("BepInEx/plugins/README.txt", "readme");
  put("BepInEx/plugins/Extra.dll.bak", "bak");
  put("BepInEx/core/Core.dll", "core");
  const auto records = run();
  ASSERT_FALSE(records.back().error) << *records.back().error;
  EXPECT_FALSE(exists("BepInEx/plugins/Extra.dll"));
  EXPECT_FALSE(exists("BepInEx/plugins/Upper.DLL"));
  EXPECT_FALSE(exists("BepInEx/plugins/deep/er/Gone.dll"));
  EXPECT_TRUE(exists("BepInEx/plugins/README.txt"));
  EXPECT_TRUE(exists("BepInEx/plugins/Extra.dll.bak"));
  EXPECT_TRUE(exists("BepInEx/core/Core.dll"));
  EXPECT_EQ(on_disk("BepInEx/plugins/Kest.dll"), "kest");
  EXPECT_EQ(on_disk("BepInEx/plugins/sub/Listed.dll"), "listed");
}

TEST_F(UpdateRunTest, PluginNamesCompareAsTheFileSystemDoes) {
  const std::vector<ManifestEntry> entries = {{"BepInEx/plugins/Foo.dll", "0"}, {"BepInEx\\plugins\\Sub\\Bar.dll", "0"}};
  struct Case {
    bool ignore_case;
    bool foo_kept;
    bool bar_kept;
  } cases[] = {{false, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    put("BepInEx/plugins/foo.dll", "f");
    put("BepInEx/plugins/sub/BAR.dll", "b");
    EXPECT_TRUE(remove_stray_plugins(game, entries, c.ignore_case).ok());
    EXPECT_EQ(exists("BepInEx/plugins/foo.dll"), c.foo_kept) << c.ignore_case;
    EXPECT_EQ(exists("BepInEx/plugins/sub/BAR.dll"), c.bar_kept) << c.ignore_case;
  }
  // This system's own rule.
  put("BepInEx/plugins/foo.dll", "f");
  remove_stray_plugins(game, entries);
#ifdef _WIN32
  EXPECT_TRUE(exists("BepInEx/plugins/foo.dll")) << "Foo.dll and foo.dll are one file on Windows";
#else
  EXPECT_FALSE(exists("BepInEx/plugins/foo.dll"));
#endif
  // Separators and "." components make no difference; a missing plugins folder is no error.
  put("BepInEx/plugins/Keep.dll", "k");
  EXPECT_TRUE(remove_stray_plugins(game, {{"./BepInEx\\plugins/Keep.dll", "0"}}, false).ok());
  EXPECT_TRUE(exists("BepInEx/plugins/Keep.dll"));
  fs::remove_all(game / "BepInEx");
  EXPECT_TRUE(remove_stray_plugins(game, entries, false).ok());
}

TEST_F(UpdateRunTest, CorruptedDownloadIsDeletedAndEndsTheRun) {
  publish("a.bin", "alpha");
  publish("b.bin", "beta");
  manifest["b.bin"] = md5_hex("the real beta");
  const auto records = run();
  expect_well_formed(records);
  EXPECT_EQ(records.back(), error_record("Хеш не совпал: b.bin", 1));  // b.bin is still to fetch
  EXPECT_FALSE(exists("b.bin"));
  EXPECT_EQ(on_disk("a.bin"), "alpha") << "files already downloaded stay";
}

TEST_F(UpdateRunTest, FinalCheckCatchesAFileChangedOrDeletedDuringTheRun) {
  // a.bin is put in place first; while b.bin trickles in, another program
  // changes or deletes a.bin: the final check looks again and fails the run.
  struct Case {
    const char* name;
    std::function<void()> meddle;
  };
  const Case cases[] = {
      {"changed", [&] { put("a.bin", "a changed by someone else"); }},
      {"deleted", [&] { fs::remove(game / "a.bin"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    fs::create_directories(game);
    publish("a.bin", "new a");
    publish("b.bin", std::string(64 * 1024, 'b'));
    server->clear_faults();
    server->add_fault("/files/b.bin", Fault::make(Fault::Kind::Trickle, 0, 4096, 20ms).only("GET"));
    server->set_manifest(manifest_text());
    UpdateSystem e = env();
    auto [tx, rx] = make_channel<RunProgress>();
    std::thread worker([&, tx = std::move(tx)]() mutable { run_update(std::move(tx), game, LauncherSettings{}, e); });
    std::vector<RunProgress> records;
    bool meddled = false;
    while (auto r = rx.recv()) {
      records.push_back(*r);
      if (!meddled && r->status.starts_with("Загрузка (2/2): b.bin")) {
        c.meddle();
        meddled = true;
      }
    }
    worker.join();
    ASSERT_TRUE(meddled) << status_list(records);
    expect_well_formed(records);
    EXPECT_EQ(records.back(), error_record("Файл не прошёл проверку: a.bin"));
  }
}

TEST_F(UpdateRunTest, EntriesThatAreOneFileOnWindowsWithTwoDigestsAreRefused) {
  publish("a.bin", "new");
  put("a.bin", "old");
  // Two entries for one path: no folder can hold both.
  server->set_manifest("{\"a.bin\":\"" + md5_hex("old") + "\",\"g\":{\"A.BIN\":\"" + md5_hex("new") + "\"}}");
  const auto records = run(false, false);
  expect_well_formed(records);
  EXPECT_EQ(records.back(),
            error_record("Некорректный manifest: a.bin и A.BIN — это один файл в Windows, но хеши у них разные"));
  EXPECT_EQ(on_disk("a.bin"), "old");
  EXPECT_EQ(server->count("GET", "/files/a.bin"), 0);
}

TEST_F(UpdateRunTest, NotEnoughSpaceEndsTheRunWithNoFileChanged) {
  publish("a.bin", std::string(1000, 'a'));
  put("a.bin", "old");
  free_bytes = 0;
  const auto records = run();
  expect_well_formed(records);
  const auto& last = records.back();
  ASSERT_TRUE(last.error);
  EXPECT_EQ(*last.error, "Недостаточно места на диске: нужно ~0.0 ГБ, свободно 0.0 ГБ");
  EXPECT_EQ(on_disk("a.bin"), "old");
  EXPECT_EQ(server->count("GET", "/files/a.bin"), 0);
  EXPECT_TRUE(probes.empty());
}

// The temporary folder on a volume of its own (%TEMP% on a full C:, the game on
// D:) needs room for what is fetched at once: the run ends before any download
// when it has none, and the old files stay. On the game's volume the game's
// check covers it.
TEST_F(UpdateRunTest, AFullVolumeOfTheTemporaryFolderEndsTheRunBeforeAnyDownload) {
  publish("RustClient.exe", pattern(300000, 3));
  put("RustClient.exe", "old client");
  const fs::path temp = nearest_existing(download_temp_folder());
  free_at = [temp](const fs::path& p) -> std::optional<std::uint64_t> {
    if (p == temp) return 1000;  // far less than the file
    return std::nullopt;
  };
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one volume" : "two volumes");
    same_volume = [shared](const fs::path&, const fs::path&) { return shared; };
    const auto records = run();
    expect_well_formed(records);
    if (shared) {
      ASSERT_FALSE(records.back().error) << *records.back().error;
      EXPECT_EQ(on_disk("RustClient.exe"), pattern(300000, 3));
      continue;
    }
    ASSERT_TRUE(records.back().error);
    EXPECT_EQ(*records.back().error, "Недостаточно места на диске: нужно ~0.0 ГБ, свободно 0.0 ГБ (временные файлы: " +
                                         path_utf8(temp) + ")");
    EXPECT_EQ(records.back().files_to_fetch, 1u);
    EXPECT_EQ(server->count("GET", "/files/RustClient.exe"), 0);
    EXPECT_EQ(on_disk("RustClient.exe"), "old client");
  }
}

TEST_F(UpdateRunTest, RunErrorsBeforeThePlan) {
  // No mirror answers.
  server->set_health_status(503);
  auto records = run();
  expect_well_formed(records);
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(records.back().error);
  EXPECT_TRUE(records.back().error->starts_with("Нет связи с сервером обновлений. ")) << *records.back().error;
  EXPECT_EQ(records.back(), error_record(*records.back().error));

  // Only local-only entries.
  server->set_health_status(200);
  manifest = {{"cfg/a.cfg", "0"}, {"BepInEx/config/b.cfg", "0"}};
  records = run();
  EXPECT_EQ(records.back(), error_record("Manifest пустой или не содержит файлов"));

  // A manifest path that leaves the folder.
  server->set_manifest(R"({"../evil.dll": "00"})");
  records = run(false, false);
  EXPECT_EQ(records.back(), error_record("Опасный путь в manifest: ../evil.dll"));
  EXPECT_FALSE(fs::exists(root.path() / "evil.dll"));
}

TEST_F(UpdateRunTest, BrokenRemoteConfigurationIsIgnored) {
  publish("a.bin", "alpha");
  put("BepInEx/cache/a.dat", "a");
  server->set_config("{not json");
  auto records = run();
  EXPECT_EQ(records.back().status, "Обновлено файлов: 1");
  EXPECT_TRUE(exists("BepInEx/cache/a.dat"));
}

TEST_F(UpdateRunTest, ReadOnlyUserFilesAreUnlocked) {
  publish("a.bin", "alpha");
  put("a.bin", "alpha");
  put("cfg/keys.cfg", "keys");
  put("BepInEx/config/sub/x.cfg", "x");
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(game / "cfg" / "keys.cfg", read_only);
  fs::permissions(game / "BepInEx" / "config" / "sub" / "x.cfg", read_only);
  run();
  EXPECT_NE(fs::status(game / "cfg" / "keys.cfg").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_NE(fs::status(game / "BepInEx" / "config" / "sub" / "x.cfg").permissions() & fs::perms::owner_write,
            fs::perms::none);
}

// ---- links under the administrator's rights ----------------------------------

// Everything below `folder`, links not followed: each name with what it is, its
// permissions and a file's bytes. What a run must leave as it found it.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const fs::file_status status = e.symlink_status();
    const bool writable = (status.permissions() & fs::perms::owner_write) != fs::perms::none;
    std::string what = fs::is_symlink(status)     ? "link to " + path_utf8(fs::read_symlink(e.path()))
                       : fs::is_directory(status) ? "folder"
                                                  : test::read_file(e.path());
    char mode[16];
    std::snprintf(mode, sizeof mode, " (%03o)", static_cast<unsigned>(status.permissions()) & 0777u);
    found[path_utf8(e.path().lexically_relative(folder))] = what + (writable ? "" : " (read-only)") + mode;
  }
  return found;
}

// A link planted by an unelevated program inside the game folder never carries
// the elevated run (or the helper) outside it: the run ends naming the link,
// before anything behind it is deleted, unlocked or written, and nothing of the
// player's is lost. A game folder that is itself a link keeps working.
// What the read-ahead fetched stays in the temporary folder until the run's own
// try places it, through the destination's opened folder in an elevated run:
// each file comes once, in a window that is elevated and in the helper alike.
TEST_F(UpdateRunTest, TheElevatedRunFetchesEachFileOnce) {
  for (const bool as_helper : {false, true}) {
    SCOPED_TRACE(as_helper ? "the helper" : "an elevated window");
    TempDir place;
    game = place.path() / "Rust";
    fs::create_directories(game);
    manifest.clear();
    published.clear();
    const int client_gets = server->count("GET", "/files/RustClient.exe");
    const int mod_gets = server->count("GET", "/files/BepInEx/plugins/Mod.dll");
    const std::uint64_t big_sent = server->file_bytes_sent("/files/RustClient_Data/big.assets");
    elevated = !as_helper;
    helper = as_helper;
    put("RustClient.exe", "old client");
    publish("RustClient.exe", "client");
    publish("RustClient_Data/big.assets", pattern(3 * ONE_MIB + 17, 5));
    publish("BepInEx/plugins/Mod.dll", "mod");
    const auto records = run();
    expect_well_formed(records);
    ASSERT_FALSE(records.back().error) << *records.back().error;
    EXPECT_EQ(records.back().status, "Обновлено файлов: 3");
    EXPECT_EQ(server->count("GET", "/files/RustClient.exe") - client_gets, 1);
    EXPECT_EQ(server->count("GET", "/files/BepInEx/plugins/Mod.dll") - mod_gets, 1);
    EXPECT_EQ(server->file_bytes_sent("/files/RustClient_Data/big.assets") - big_sent, 3 * ONE_MIB + 17)
        << "sent once";
    EXPECT_EQ(on_disk("RustClient_Data/big.assets"), pattern(3 * ONE_MIB + 17, 5));
  }
}

// A first installation into a protected folder: the elevated run makes the
// game folder once it knows what to place there, never for a run that fails
// before (no mirror answers), in a window that is elevated and in the helper.
TEST_F(UpdateRunTest, TheElevatedRunMakesAMissingGameFolderOnlyWhenItHasFilesToPlace) {
  for (const bool as_helper : {false, true}) {
    SCOPED_TRACE(as_helper ? "the helper" : "an elevated window");
    TempDir place;
    game = place.path() / "Games" / "Rust";
    manifest.clear();
    published.clear();
    elevated = !as_helper;
    helper = as_helper;
    publish("RustClient.exe", "client");
    publish("BepInEx/plugins/Mod.dll", "mod");

    server->set_health_status(503);
    auto records = run();
    ASSERT_TRUE(records.back().error);
    EXPECT_TRUE(records.back().error->starts_with("Нет связи с сервером обновлений. ")) << *records.back().error;
    EXPECT_FALSE(fs::exists(place.path() / "Games")) << "nothing made for a run that failed";

    server->set_health_status(200);
    records = run();
    expect_well_formed(records);
    ASSERT_FALSE(records.back().error) << *records.back().error;
    EXPECT_EQ(on_disk("RustClient.exe"), "client");
    EXPECT_EQ(on_disk("BepInEx/plugins/Mod.dll"), "mod");
  }
}

TEST_F(UpdateRunTest, TheElevatedRunPassesThroughNoLinkInTheGameFolder) {
  struct Case {
    const char* name;
    const char* link;  // below the game folder, pointing at the outside folder; "" for the game folder itself
    bool helper;       // the helper instead of an elevated window
    const char* clear;  // clearBeforeUpdate
    const char* error_at;  // the link the error names; nullptr: the run succeeds
    const char* step = "";  // what the error says before the link's text
  };
  const Case cases[] = {
      {"the plugins folder (stray-plugin sweep)", "BepInEx/plugins", false, "[]", "BepInEx/plugins"},
      {"the BepInEx folder (read-only unlock on the way)", "BepInEx", true, "[]", "BepInEx"},
      {"the cfg folder (read-only unlock)", "cfg", false, "[]", "cfg"},
      {"a cleared folder", "BepInEx/cache", false, R"(["BepInEx/cache"])", "BepInEx/cache"},
      {"a folder inside a cleared folder", "BepInEx/cache/sub", true, R"(["BepInEx/cache"])", "BepInEx/cache/sub"},
      {"the folder of a file to write", "Data", false, "[]", "Data", "Ошибка загрузки Data/level.bin: "},
      {"the game folder itself", "", false, R"(["BepInEx/cache"])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside_dir;
    const fs::path outside = outside_dir.path() / "Program Files" / "Other";
    write(outside / "Other.dll", "another program's library");
    write(outside / "a.dat", "another program's data");
    write(outside / "settings.cfg", "read-only settings");
    fs::permissions(outside / "settings.cfg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto before = snapshot(outside);

    TempDir place;
    fs::path folder = place.path() / "Rust";
    fs::path link_folder = folder;
    if (std::string_view(c.link).empty()) {
      // The player keeps the game elsewhere and links to it.
      folder = outside_dir.path() / "Games" / "Rust";
      fs::create_directories(folder);
      link_folder = place.path() / "Rust";
      if (auto made = test::make_link(folder, link_folder); !made) GTEST_SKIP() << made.error();
    }
    game = link_folder;
    // The player's files, then the link (nothing is written through it).
    const auto behind_link = [&](std::string_view path) {
      const std::string_view link = c.link;
      return !link.empty() && path.substr(0, link.size()) == link && path.size() > link.size() && path[link.size()] == '/';
    };
    std::vector<std::string> kept;
    for (const char* path : {"BepInEx/cache/keep.dat", "cfg/keys.cfg"}) {
      if (behind_link(path)) continue;
      put(path, "the player's " + std::string(path));
      kept.push_back(path);
    }
    put("RustClient.exe", "client v1");
    if (!std::string_view(c.link).empty()) {
      fs::create_directories((folder / u8path(c.link)).parent_path());
      if (auto made = test::make_link(outside, folder / u8path(c.link)); !made) GTEST_SKIP() << made.error();
    }
    manifest.clear();
    publish("RustClient.exe", "client v2");
    publish("Data/level.bin", "level v2");
    server->set_config(std::string(R"({"clearBeforeUpdate": )") + c.clear + "}");
    elevated = !c.helper;
    helper = c.helper;

    const auto records = run();
    expect_well_formed(records);
    EXPECT_EQ(snapshot(outside), before) << "something behind the link changed";
    if (!c.error_at) {
      ASSERT_FALSE(records.back().error) << *records.back().error;
      EXPECT_EQ(on_disk("RustClient.exe"), "client v2");
      EXPECT_EQ(on_disk("Data/level.bin"), "level v2");
      EXPECT_FALSE(exists("BepInEx/cache/keep.dat"));  // cleared, as listed
      EXPECT_EQ(on_disk("cfg/keys.cfg"), "the player's cfg/keys.cfg");
      continue;
    }
    ASSERT_TRUE(records.back().error);
    const fs::path named = (fs::canonical(folder) / u8path(c.error_at)).lexically_normal().make_preferred();
    EXPECT_EQ(*records.back().error, c.step + ("Ссылка в папке игры: " + path_utf8(named)) +
                                         ". С правами администратора лаунчер не проходит по ссылкам и точкам "
                                         "монтирования; удалите ссылку и запустите обновление снова.");
    // The player's files are where they were, the cleared folder's included.
    for (const std::string& path : kept) EXPECT_EQ(on_disk(path), "the player's " + path);
  }
}

// ---- a program racing the elevated run -------------------------------------------

// What a program racing the elevated run puts where a folder on the run's way
// was, once it has renamed that folder aside: a link to a folder outside the
// game folder, a new plain folder, or (Linux) a bind mount of the outside folder.
enum class Swap { Link, Folder, Mount };

class ElevatedRaceTest : public UpdateRunTest {
 protected:
  // Each action of the elevated run, held once the run has opened the folders
  // it acts through: meanwhile the folder on its way is renamed aside and
  // `swap` put in its place, holding what the action would reach there by
  // path. The action happens in the folder the run had opened (the renamed
  // one), and what was swapped in is as it was: outside the game folder
  // exactly (names, bytes, permissions); a plain folder swapped in, which
  // belongs to the game folder, keeps all it held. On Windows nobody can
  // rename a folder the run holds open: the rename is refused (a sharing
  // violation) and the action happens in the folder where it stands.
  void race(Swap swap);
};

void ElevatedRaceTest::race(Swap swap) {
  const std::string leftover = "0123456789abcdef0123456789abcdef.kestmove";
  const auto writable = [](const fs::path& file) {
    return (fs::status(file).permissions() & fs::perms::owner_write) != fs::perms::none;
  };
  const auto read_only = [](const fs::path& file) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  const auto hours_old = [](const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(3));
  };
  TempDir data;
  struct Row {
    const char* name;
    const char* swapped;  // the folder renamed aside, below the game folder
    bool at_placing;      // held before a file's placement; else when the run opened `swapped` to change it
    std::function<void()> prepare;
    std::function<void(const fs::path& folder)> fill;  // what stands at the swapped folder's name
    // `opened`: where the folder the run opened is now; `other`: what now has its old name.
    std::function<void(const fs::path& opened, const fs::path& other)> done;
  };
  const Row rows[] = {
      {"placing a new file into a new folder", "Mods/New", true,
       [&] { publish("Mods/New/New.dll", "a new plugin"); },
       [&](const fs::path& f) { write(f / "keep.txt", "another program's file"); },
       [&](const fs::path& aside, const fs::path& swapped) {
         EXPECT_EQ(test::read_file(aside / "New.dll"), "a new plugin");
         EXPECT_FALSE(fs::exists(swapped / "New.dll"));
       }},
      {"replacing a file", "Data", true,
       [&] {
         put("Data/level.bin", "level v1");
         publish("Data/level.bin", "level v2");
       },
       [&](const fs::path& f) { write(f / "level.bin", "another program's level"); },
       [&](const fs::path& aside, const fs::path&) { EXPECT_EQ(test::read_file(aside / "level.bin"), "level v2"); }},
      {"the clearing", "BepInEx/cache", false,
       [&] {
         put("BepInEx/cache/keep.dat", "cache");
         put("BepInEx/cache/sub/more.dat", "more cache");
         put("RustClient.exe", "client v1");
         publish("RustClient.exe", "client v2");
         server->set_config(R"({"clearBeforeUpdate": ["BepInEx/cache"]})");
       },
       [&](const fs::path& f) {
         write(f / "a.dat", "another program's data");
         write(f / "sub" / "b.dat", "more of it");
       },
       [&](const fs::path& aside, const fs::path&) { EXPECT_TRUE(fs::is_empty(aside)); }},
      {"the stray-plugin sweep", "BepInEx/plugins", false,
       [&] { put("BepInEx/plugins/Stray.dll", "a stray plugin"); },
       [&](const fs::path& f) { write(f / "Other.dll", "another program's library"); },
       [&](const fs::path& aside, const fs::path&) { EXPECT_FALSE(fs::exists(aside / "Stray.dll")); }},
      {"a dropped file's removal", "Data", false,
       [&] {
         data_folder = data.path();
         publish("Data/old.bin", "old data");
         const auto first = run();
         ASSERT_FALSE(first.back().error) << *first.back().error;
         manifest.erase("Data/old.bin");
         published.erase("Data/old.bin");
       },
       // The same bytes as the launcher's file: by path it would pass for it.
       [&](const fs::path& f) { write(f / "old.bin", "old data"); },
       [&](const fs::path& aside, const fs::path&) { EXPECT_FALSE(fs::exists(aside / "old.bin")); }},
      {"the read-only unlock", "cfg", false,
       [&] {
         put("cfg/keys.cfg", "keys");
         read_only(game / "cfg" / "keys.cfg");
       },
       [&](const fs::path& f) {
         write(f / "settings.cfg", "another program's settings");
         read_only(f / "settings.cfg");
       },
       [&](const fs::path& aside, const fs::path&) { EXPECT_TRUE(writable(aside / "keys.cfg")); }},
      {"the sweep of killed runs' staged files", "Data", false,
       [&] {
         put("Data/" + leftover, "what a killed run staged");
         hours_old(game / "Data" / leftover);
         publish("Data/level.bin", "level v2");
       },
       [&](const fs::path& f) {
         write(f / "fedcba9876543210fedcba9876543210.kestmove", "another program's file");
         hours_old(f / "fedcba9876543210fedcba9876543210.kestmove");
       },
       [&](const fs::path& aside, const fs::path&) { EXPECT_FALSE(fs::exists(aside / leftover)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir place;
    TempDir outside_dir;
    game = place.path() / "Rust";
    fs::create_directories(game);
    manifest.clear();
    published.clear();
    data_folder.reset();
    server->set_config(R"({"clearBeforeUpdate": []})");
    elevated = true;
    helper = false;
    put("RustClient.exe", "client");
    publish("RustClient.exe", "client");
    row.prepare();
    if (HasFatalFailure()) return;

    const fs::path swapped = game / u8path(row.swapped);
    const fs::path aside = swapped.parent_path() / u8path(path_utf8(swapped.filename()) + ".aside");
    const fs::path outside = outside_dir.path() / "Program Files" / "Other";
    fs::create_directories(outside);
    std::map<std::string, std::string> before;
    if (swap != Swap::Folder) {
      row.fill(outside);
      before = snapshot(outside);
    }
    bool raced = false;
#ifdef _WIN32
    bool refused = false;  // the system kept the folder from being renamed
#endif
    std::string swap_error;
    const auto swap_in = [&] {
      raced = true;
#ifdef _WIN32
      if (!MoveFileExW(swapped.c_str(), aside.c_str(), 0)) {
        const DWORD error = GetLastError();
        refused = error == ERROR_SHARING_VIOLATION;
        if (!refused) swap_error = "renaming aside: " + platform::system_error_text(error);
        return;
      }
#else
      std::error_code ec;
      fs::rename(swapped, aside, ec);
      if (ec) {
        swap_error = "renaming aside: " + ec.message();
        return;
      }
#endif
      if (swap == Swap::Link) {
        if (auto made = test::make_link(outside, swapped); !made) swap_error = made.error();
        return;
      }
      fs::create_directory(swapped);
      if (swap == Swap::Folder) {
        row.fill(swapped);
        before = snapshot(swapped);
        return;
      }
#ifdef __linux__
      if (::mount(outside.c_str(), swapped.c_str(), nullptr, MS_BIND, nullptr) != 0)
        swap_error = std::string("mount: ") + std::strerror(errno);
#endif
    };
    const auto is_swapped = [&](const fs::path& folder) {
      std::error_code ec;
      return !raced && fs::equivalent(folder, swapped, ec);
    };
    if (row.at_placing) {
      placing_hook = [&](const fs::path&, const fs::path& checked) {
        if (is_swapped(checked.parent_path())) swap_in();
      };
    } else {
      opened_hook = [&](const fs::path& folder) {
        if (is_swapped(folder)) swap_in();
      };
    }
    const auto records = run();
    placing_hook = {};
    opened_hook = {};
#ifdef __linux__
    if (swap == Swap::Mount && raced) ::umount2(swapped.c_str(), MNT_DETACH);
#endif
    ASSERT_TRUE(raced) << "the run never came to the moment of the race\n" << status_list(records);
    ASSERT_EQ(swap_error, "");
    expect_well_formed(records);
#ifdef _WIN32
    ASSERT_TRUE(refused) << "a folder the run holds open was renamed";
    row.done(swapped, aside);
    EXPECT_FALSE(fs::exists(aside));
    if (swap != Swap::Folder) {
      EXPECT_EQ(snapshot(outside), before) << "something outside the game folder changed";
    }
    continue;
#endif
    const fs::path decoy = swap == Swap::Folder ? swapped : outside;
    const auto after = snapshot(decoy);
    if (swap == Swap::Folder) {
      for (const auto& [name, what] : before)
        EXPECT_EQ(after.count(name) ? after.at(name) : "(gone)", what) << name << " in the folder swapped in";
    } else {
      EXPECT_EQ(after, before) << "something outside the game folder changed";
    }
    row.done(aside, swapped);
    // What the run reaches again by name afterwards ends it with the link's text.
    if (swap != Swap::Folder && std::string_view(row.name).starts_with("the sweep of killed runs")) {
      ASSERT_TRUE(records.back().error);
      const fs::path named = (fs::canonical(game) / "Data").make_preferred();
      EXPECT_EQ(*records.back().error, "Ошибка загрузки Data/level.bin: " + link_refused_text(named));
    }
  }
}

TEST_F(ElevatedRaceTest, AFolderSwappedForALinkMeanwhileCarriesNothingOutside) {
  {
    TempDir probe;
    if (auto made = test::make_link(probe.path(), probe.path() / "link"); !made) GTEST_SKIP() << made.error();
  }
  race(Swap::Link);
}

// What Wine shows too: the run stays with the folders it opened (there, by
// keeping them from being renamed).
TEST_F(ElevatedRaceTest, AFolderSwappedForAnotherMeanwhileLeavesThatOneAlone) { race(Swap::Folder); }

// A mount is a link: one planted at BepInEx/plugins before the run ends it with
// the link's text, one swapped in meanwhile carries nothing there. Run as root
// in a mount namespace of its own, so that nothing outside the test sees the
// mounts.
TEST_F(ElevatedRaceTest, AMountPlantedOrSwappedInCarriesNothingOutside) {
#ifndef __linux__
  GTEST_SKIP() << "mounts inside a folder are Linux's; Windows' are reparse points, refused as links";
#else
  if (!std::getenv("KEST_PRIVATE_MOUNTS")) {
    if (!platform::process_is_elevated()) GTEST_SKIP() << "needs root for a mount namespace of its own";
    bool passed = false;
    const std::string out = test::run_test_again("unshare --mount --propagation private",
                                                 "ElevatedRaceTest.AMountPlantedOrSwappedInCarriesNothingOutside",
                                                 {{"KEST_PRIVATE_MOUNTS", "1"}}, passed, tmp.path(), "private-mounts");
    EXPECT_TRUE(passed) << out;
    return;
  }
  {
    SCOPED_TRACE("a bind mount at BepInEx/plugins before the run");
    TempDir outside_dir;
    const fs::path outside = outside_dir.path() / "Other";
    write(outside / "Other.dll", "another program's library");
    const auto before = snapshot(outside);
    put("RustClient.exe", "client v1");
    publish("RustClient.exe", "client v2");
    put("BepInEx/plugins/Stray.dll", "a stray plugin");
    const fs::path plugins = game / "BepInEx" / "plugins";
    ASSERT_EQ(::mount(outside.c_str(), plugins.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    elevated = true;
    const auto records = run();
    ::umount2(plugins.c_str(), MNT_DETACH);
    expect_well_formed(records);
    EXPECT_EQ(snapshot(outside), before);
    ASSERT_TRUE(records.back().error);
    EXPECT_EQ(*records.back().error, link_refused_text(fs::canonical(game) / "BepInEx" / "plugins"));
    EXPECT_TRUE(exists("BepInEx/plugins/Stray.dll")) << "nothing of the plugins folder under the mount is touched either";
  }
  race(Swap::Mount);
#endif
}

// ---- access and elevation ------------------------------------------------------

TEST_F(UpdateRunTest, ProtectedFolderAsksForElevationAndTheHelperDoesTheWork) {
  publish("a.bin", "alpha");
  probe = [](const fs::path&) { return false; };
  struct Case {
    const char* name;
    platform::ElevatedRun answer;
    RunProgress expected;
  };
  RunProgress done;
  done.status = "Обновление завершено (с правами администратора)";
  done.stage = Stage::ReadyToPlay;
  done.percent = 100;
  done.finished = true;
  const std::string message = protected_folder_message(game);
  using O = platform::ElevatedRun::Outcome;
  const Case cases[] = {
      {"accepted, exit 0", {O::Exited, 0}, done},
      {"accepted, exit 3", {O::Exited, 3}, error_record(message + "\n(код выхода обновления: 3)")},
      {"declined", {O::Failed, platform::ELEVATION_DECLINED}, error_record(message)},
      {"no process handle", {O::NoProcessHandle, 0}, error_record(message)},
      {"failed", {O::Failed, 5}, error_record("Не удалось запросить права администратора (код 5).\n" + message)},
  };
  for (const Case& c : cases) {
    std::vector<platform::ElevationRequest> requests;
    elevation = [&](const fs::path& folder) {
      return run_elevated_update(folder, u8path("/opt/kest/kestlauncher"), [&](const platform::ElevationRequest& r) {
        requests.push_back(r);
        return c.answer;
      });
    };
    const auto records = run(true);
    ASSERT_EQ(records.size(), 2u) << c.name << "\n" << status_list(records);
    RunProgress asking;
    asking.status = "Нужны права администратора для обновления...";
    asking.stage = Stage::DownloadingUpdate;
    EXPECT_EQ(records[0], asking) << c.name;
    EXPECT_EQ(records[1], c.expected) << c.name;
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].arguments, (std::vector<std::string>{"--update-game", "--game-dir", path_utf8(game)}));
  }
  EXPECT_TRUE(server->requests().empty()) << "the launcher itself never touched the server or the folder";
  EXPECT_FALSE(exists("a.bin"));
}

TEST_F(UpdateRunTest, AccessCheckRunsHereWhenWritableElevatedOrHelper) {
  publish("a.bin", "alpha");
  // Writable: both probes, then the run.
  auto records = run(true);
  EXPECT_EQ(records.back().status, "Обновлено файлов: 1");
  ASSERT_GE(probes.size(), 2u);
  EXPECT_EQ(probes[0], game);
  EXPECT_EQ(probes[1], game / "BepInEx" / "plugins");
  EXPECT_TRUE(elevation_calls.empty());

  probe = [](const fs::path&) { return false; };
  for (int which = 0; which < 2; ++which) {
    fs::remove(game / "a.bin");
    elevated = which == 0;
    helper = which == 1;
    records = run(true);
    EXPECT_EQ(records.back().status, "Обновлено файлов: 1") << which;
    EXPECT_TRUE(elevation_calls.empty()) << which;
  }
}

TEST_F(UpdateRunTest, UnwritablePluginsFolderInTheRunElevates) {
  publish("a.bin", "alpha");
  publish("b.bin", "beta");
  probe = [](const fs::path&) { return false; };
  elevation = [](const fs::path&) -> Result<std::uint32_t> { return 0u; };
  auto records = run();
  const auto s = steps(records);
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2].status, "Нужны права администратора для записи файлов...");
  EXPECT_EQ(s.back().status, "Обновление завершено (с правами администратора)");
  EXPECT_EQ(s.back().files_updated, 2u);
  EXPECT_EQ(s.back().percent, 100);
  EXPECT_TRUE(s.back().finished);
  EXPECT_FALSE(s.back().error);
  ASSERT_EQ(elevation_calls.size(), 1u);
  EXPECT_EQ(elevation_calls[0], game);
  EXPECT_FALSE(exists("a.bin"));

  elevation = [](const fs::path&) -> Result<std::uint32_t> { return 7u; };
  records = run();
  EXPECT_EQ(records.back(), error_record(protected_folder_message(game) + "\n(код выхода обновления: 7)", 2));

  // Inside the helper (or elevated) there is no second prompt: the run goes on.
  helper = true;
  elevation_calls.clear();
  records = run();
  EXPECT_EQ(records.back().status, "Обновлено файлов: 2");
  EXPECT_TRUE(elevation_calls.empty());
}

// A failed download is judged by its code, never by words in its text: a folder
// that cannot be made because a file has its name fails the run, whether the
// name reads like a server's 404 or like a refusal; nothing is skipped and no
// elevated launcher is asked for.
TEST_F(UpdateRunTest, ADownloadErrorIsJudgedByItsCodeNotItsWords) {
  for (const char* folder : {"HTTP 404", "permission denied", "Отказано в доступе"}) {
    SCOPED_TRACE(folder);
    manifest.clear();
    fs::remove_all(game);
    fs::create_directories(game);
    const std::string path = std::string(folder) + "/a.bin";
    publish(path, "alpha");
    put(folder, "a file where the folder would be");
    elevation = [](const fs::path&) -> Result<std::uint32_t> { return 0u; };
    elevation_calls.clear();
    const auto records = run();
    ASSERT_FALSE(records.empty());
    const RunProgress& last = records.back();
    ASSERT_TRUE(last.error);
    EXPECT_TRUE(last.error->starts_with("Ошибка загрузки " + path + ": Не удалось создать ")) << *last.error;
    EXPECT_TRUE(last.finished);
    EXPECT_TRUE(elevation_calls.empty());
    for (const RunProgress& r : records) EXPECT_NE(r.status, "Пропуск (нет на CDN): " + path);
    EXPECT_EQ(on_disk(folder), "a file where the folder would be");
  }
}

// A download that the system refuses to write: run as an unprivileged user over a
// game folder that belongs to root. The probe is told the folder is writable so
// that the refusal comes from the download itself.
struct DeniedResult {
  std::vector<RunProgress> records;
  std::vector<fs::path> elevations;
};

DeniedResult denied_run(std::function<Result<std::uint32_t>(const fs::path&)> elevation, bool helper) {
  const fs::path game = u8path(std::getenv("KEST_DENIED_GAME"));
  UpdateSystem env = real_update_system();
  env.build_client = [](std::string_view version) -> Result<ContentClient> {
    auto c = build_content_client(version);
    if (c.ok()) c->sleep = [](std::chrono::milliseconds) {};  // the eight tries without their pauses
    return c;
  };
  env.bases = [](const LauncherSettings&) { return std::vector<std::string>{std::getenv("KEST_DENIED_BASE")}; };
  env.is_elevated = [] { return false; };
  env.is_update_helper = [helper] { return helper; };
  env.probe_writable = [](const fs::path&) { return true; };
  env.publisher_trust = [] { return PublisherTrust{}; };  // unsigned content, as in the other run tests
  env.data_folder = {};  // no remembered digests outside the test's folders
  DeniedResult out;
  env.run_elevated_update = [&](const fs::path& p, std::optional<std::uint64_t>) {
    out.elevations.push_back(p);
    return elevation(p);
  };
  auto [tx, rx] = make_channel<RunProgress>();
  run_update(std::move(tx), game, LauncherSettings{}, env);
  while (auto r = rx.recv()) out.records.push_back(*r);
  return out;
}

const bool kDeniedChild = test::register_unprivileged_case("DownloadDenied", [] {
  const fs::path game = u8path(std::getenv("KEST_DENIED_GAME"));
  // Elevated helper succeeds: the reserved outcome becomes the success record.
  auto ok = denied_run([](const fs::path&) -> Result<std::uint32_t> { return 0u; }, false);
  ASSERT_FALSE(ok.records.empty());
  EXPECT_EQ(ok.records.back().status, "Обновление завершено (с правами администратора)");
  EXPECT_FALSE(ok.records.back().error);
  EXPECT_EQ(ok.records.back().percent, 100);
  EXPECT_EQ(ok.records[ok.records.size() - 2].status, "Нужны права администратора...");
  EXPECT_EQ(ok.elevations, std::vector<fs::path>{game});
  // Exit 4 from the helper.
  auto four = denied_run([](const fs::path&) -> Result<std::uint32_t> { return 4u; }, false);
  EXPECT_EQ(four.records.back().error, protected_folder_message(game) + "\n(код выхода обновления: 4)");
  // Inside the helper itself: no prompt, the download error explained.
  auto inside = denied_run([](const fs::path&) -> Result<std::uint32_t> { return 0u; }, true);
  EXPECT_TRUE(inside.elevations.empty());
  EXPECT_EQ(inside.records.back().error, protected_folder_message(game));
});

// A game file another program holds open through all of the placement's pauses
// (the game, a scan): the run ends with a text that says so, the old file
// intact, and no elevation prompt, which would not help.
TEST_F(UpdateRunTest, AFileHeldThroughoutEndsTheRunWithoutElevation) {
#ifndef _WIN32
  GTEST_SKIP() << "only Windows holds a file against renames; the placement's pauses are shown in download_test";
#else
  publish("RustClient.exe", "client v2");
  put("RustClient.exe", "client v1");
  const fs::path file = game / "RustClient.exe";
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto records = run(/*access_check=*/true);
  CloseHandle(held);
  expect_well_formed(records);
  ASSERT_TRUE(records.back().error);
  EXPECT_EQ(*records.back().error, "Файл RustClient.exe занят другой программой (игрой, проверкой антивируса). "
                                   "Закройте её и запустите обновление снова.");
  EXPECT_TRUE(elevation_calls.empty());
  EXPECT_EQ(on_disk("RustClient.exe"), "client v1");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(PLACE_RETRY_PAUSES.begin(), PLACE_RETRY_PAUSES.end()));
  EXPECT_EQ(server->count("GET", "/files/RustClient.exe"), 1);
#endif
}

TEST_F(UpdateRunTest, DownloadRefusedBySystemElevates) {
#ifdef _WIN32
  GTEST_SKIP() << "an unprivileged user is a POSIX uid here; the elevation branch is driven through the seam above";
#else
  if (!is_elevated()) GTEST_SKIP() << "needs root to make a folder that another user may not write";
  publish("BepInEx/plugins/a.dll", "alpha");
  server->set_manifest(manifest_text());
  fs::create_directories(game / "BepInEx" / "plugins");  // root's, 0755
  fs::permissions(tmp.path(), fs::perms::all);           // the child's temporary folder
  bool passed = false;
  const std::string out = test::run_unprivileged_case(
      "DownloadDenied",
      {{"KEST_DENIED_GAME", path_utf8(game)}, {"KEST_DENIED_BASE", server->base_url()}, {"TMPDIR", path_utf8(tmp.path())}},
      passed, tmp.path());
  EXPECT_TRUE(passed) << out;
  EXPECT_FALSE(exists("BepInEx/plugins/a.dll"));
#endif
}

// ---- cancel -------------------------------------------------------------------

// Files left in the download temporary folder (part and .kestpart files).
std::vector<fs::path> temporaries(const fs::path& tmp) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

TEST_F(UpdateRunTest, CancelStopsAtTheNextChunkOrFileAndKeepsWhatCameForTheNextRun) {
  struct Case {
    const char* name;
    std::size_t big_size;  // 3 MiB comes in four ranges, 600 KiB in one stream
    // The record on which the player presses Cancel.
    std::function<bool(const RunProgress&)> when;
    bool a_in_place;
  };
  const auto downloading_b = [](const RunProgress& r) {
    return r.status.find("b.bin") != std::string::npos && r.status.find(" · ") != std::string::npos;
  };
  const Case cases[] = {
      {"while one stream arrives", 600 * 1024, downloading_b, true},
      {"while four ranges arrive", 3 * 1024 * 1024, downloading_b, true},
      {"between two files", 600 * 1024, [](const RunProgress& r) { return r.status == "Проверка: a.txt"; }, true},
      {"before the first file", 600 * 1024,
       [](const RunProgress& r) { return r.status.starts_with("Найдено файлов для обновления"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    const std::string big = pattern(c.big_size, 7);
    publish("a.txt", "first file");
    publish("b.bin", big);
    publish("c.txt", "third file");
    put("b.bin", "the player's older b.bin");
    // b.bin arrives slowly: 64 KiB every 40 ms.
    server->add_fault("/files/b.bin", Fault::make(Fault::Kind::Trickle, 0, 64 * 1024, 40ms).only("GET"));
    server->set_manifest(manifest_text());

    UpdateSystem e = env();
    auto [tx, rx] = make_channel<RunProgress>();
    std::thread worker([&, tx = std::move(tx)]() mutable { run_update(std::move(tx), game, LauncherSettings{}, e); });
    std::vector<RunProgress> records;
    while (auto r = rx.recv()) {
      records.push_back(*r);
      if (!e.cancel.cancelled() && c.when(*r)) e.cancel.cancel();
    }
    worker.join();

    ASSERT_TRUE(e.cancel.cancelled()) << status_list(records);
    expect_well_formed(records);
    const RunProgress& last = records.back();
    EXPECT_TRUE(last.cancelled);
    EXPECT_FALSE(last.error.has_value()) << *last.error;
    EXPECT_EQ(last.status, "Обновление отменено");
    EXPECT_EQ(last.stage, Stage::DownloadingUpdate);
    for (std::size_t i = 0; i + 1 < records.size(); ++i) EXPECT_FALSE(records[i].cancelled) << records[i].status;
    // Files already in place stay; the one in flight is the player's old one; the
    // rest never came.
    EXPECT_EQ(exists("a.txt") && on_disk("a.txt") == "first file", c.a_in_place);
    EXPECT_EQ(on_disk("b.bin"), "the player's older b.bin");
    EXPECT_FALSE(exists("c.txt"));
    // What came of b.bin (the one file still arriving) stays for the next run
    // under the name of its version: "b.bin_{32 hex}.kestpart" for one stream,
    // "{32 hex}.{0-3}.part" for ranges. Nothing else stays.
    const std::regex kept_name(c.big_size >= RANGED_MIN_SIZE ? "[0-9a-f]{32}\\.[0-3]\\.part"
                                                             : "b\\.bin_[0-9a-f]{32}\\.kestpart");
    std::uint64_t kept = 0;
    for (const auto& t : temporaries(tmp.path())) {
      EXPECT_TRUE(std::regex_match(path_utf8(t.filename()), kept_name)) << t;
      kept += fs::file_size(t);
    }
    EXPECT_LT(kept, c.big_size);
    EXPECT_TRUE(pauses.empty()) << "a cancelled download is not tried again";

    // The next update check plans from what is there, as usual, and asks only
    // for what was not kept, naming the version.
    server->clear_faults();
    const std::size_t asked_before = server->requests().size();
    const auto next = run();
    std::vector<test::LoggedRequest> b_gets;
    const auto all = server->requests();
    for (std::size_t i = asked_before; i < all.size(); ++i)
      if (all[i].method == "GET" && all[i].path == "/files/b.bin") b_gets.push_back(all[i]);
    if (kept > 0 && c.big_size < RANGED_MIN_SIZE) {
      ASSERT_EQ(b_gets.size(), 1u);
      EXPECT_EQ(b_gets[0].headers["range"], "bytes=" + std::to_string(kept) + "-");
      EXPECT_EQ(b_gets[0].headers.count("if-range"), 1u);
    } else if (kept > 0) {
      ASSERT_EQ(b_gets.size(), 4u);
      int resumed = 0;
      for (auto& g : b_gets) resumed += g.headers.count("if-range") ? 1 : 0;
      EXPECT_GE(resumed, 1);
    }
    ASSERT_FALSE(next.back().error.has_value()) << *next.back().error;
    EXPECT_FALSE(next.back().cancelled);
    EXPECT_EQ(next.back().status, "Обновлено файлов: " + std::to_string(c.a_in_place ? 2 : 3));
    EXPECT_EQ(on_disk("b.bin"), big);
    EXPECT_EQ(on_disk("c.txt"), "third file");
    EXPECT_TRUE(temporaries(tmp.path()).empty());
  }
}

// The network goes in the middle of a file (the computer slept, the Wi-Fi
// went) and the port refuses connections for longer than the tries' pauses:
// the footer says that the run waits for the network, in the player's
// language, and once it is back the usual download status returns and the
// file completes from what came. A network that stays away past the run's
// bound ends the run with the download's error, the old file as it was and
// what came kept for the next run.
TEST_F(UpdateRunTest, ALostNetworkIsWaitedForAndTheFooterSaysSo) {
  struct Case {
    const char* name;
    Language language;
    bool comes_back;
    const char* waiting;
  };
  const Case cases[] = {
      {"Russian, the network comes back", Language::ru, true,
       "Нет связи с сервером обновлений: ждём, пока вернётся сеть…"},
      {"English, the network comes back", Language::en, true,
       "No connection to the update server: waiting for the network to come back…"},
      {"the network stays away", Language::ru, false, "Нет связи с сервером обновлений: ждём, пока вернётся сеть…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    const std::string big = pattern(600 * 1024, 9);
    publish("a.bin", big);
    publish("b.txt", "second file");
    put("a.bin", "the player's older a.bin");
    server->add_fault("/files/a.bin", Fault::make(Fault::Kind::Outage, 0, 300000).only("GET").limit(1));
    server->set_manifest(manifest_text());
    const std::size_t asked_before = server->requests().size();

    UpdateSystem e = env();
    std::mutex slept_mutex;
    std::chrono::milliseconds slept{0};
    e.build_client = [&](std::string_view version) -> Result<ContentClient> {
      auto client = build_content_client(version);
      if (!client.ok()) return client;
      client->jitter = [] { return 0.5; };
      client->sleep = [&](std::chrono::milliseconds d) {
        std::lock_guard lock(slept_mutex);
        slept += d;
        if (c.comes_back && slept >= 40s && server->down()) {
          EXPECT_TRUE(server->come_back());
        }
      };
      return client;
    };
    LauncherSettings settings;
    settings.language = c.language;
    auto [tx, rx] = make_channel<RunProgress>();
    run_update(std::move(tx), game, settings, e);
    std::vector<RunProgress> records;
    while (auto r = rx.recv()) records.push_back(*r);

    expect_well_formed(records);
    const auto waiting = std::find_if(records.begin(), records.end(),
                                      [&](const RunProgress& r) { return r.status == c.waiting; });
    ASSERT_NE(waiting, records.end()) << status_list(records);
    EXPECT_EQ(waiting->stage, Stage::DownloadingUpdate);
    const RunProgress& last = records.back();
    if (c.comes_back) {
      ASSERT_FALSE(last.error.has_value()) << *last.error;
      EXPECT_EQ(on_disk("a.bin"), big);
      EXPECT_EQ(on_disk("b.txt"), "second file");
      const auto after = std::find_if(records.rbegin(), records.rend(),
                                      [&](const RunProgress& r) { return r.status == c.waiting; });
      ASSERT_NE(after.base(), records.end());
      EXPECT_TRUE(after.base()->status.starts_with("Загрузка (")) << after.base()->status;
      std::vector<std::string> gets;
      const auto all = server->requests();
      for (std::size_t i = asked_before; i < all.size(); ++i)
        if (all[i].method == "GET" && all[i].path == "/files/a.bin")
          gets.push_back(all[i].headers.count("range") ? all[i].headers.at("range") : "");
      EXPECT_EQ(gets, (std::vector<std::string>{"", "bytes=300000-"}));
      EXPECT_TRUE(temporaries(tmp.path()).empty());
    } else {
      ASSERT_TRUE(last.error.has_value());
      EXPECT_TRUE(last.error->starts_with("Ошибка загрузки a.bin: ")) << *last.error;
      EXPECT_EQ(last.status, *last.error);
      EXPECT_EQ(on_disk("a.bin"), "the player's older a.bin");
      EXPECT_FALSE(exists("b.txt"));
      const auto kept = temporaries(tmp.path());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(path_utf8(kept[0].filename()).starts_with("a.bin_")) << kept[0];
      EXPECT_EQ(fs::file_size(kept[0]), 300000u);
      EXPECT_GE(slept, std::chrono::milliseconds{NETWORK_WAIT_BOUND});
      ASSERT_TRUE(server->come_back());
      fs::remove(kept[0]);
    }
  }
}

// While files arrive the bar follows bytes when HEAD gave every planned file's
// length: four small files done are a sliver of a plan whose large file comes
// last, and the bar moves on through that file. Without the lengths it follows
// files, as before.
TEST_F(UpdateRunTest, PercentFollowsBytesWithOneLargeFileLast) {
  struct Case {
    const char* name;
    bool lengths_known;
  };
  const Case cases[] = {{"lengths known", true}, {"no lengths", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    for (int i = 0; i < 4; ++i) publish("a" + std::to_string(i) + ".txt", pattern(20000, 40 + i));
    publish("z_large.bin", pattern(1800000, 50));  // under 2 MiB: one stream
    // Some 1.1 s for the large file: the small ones are done long before it is.
    server->add_fault("/files/z_large.bin", Fault::make(Fault::Kind::Trickle, 0, 32 * 1024, 20ms).only("GET"));
    if (!c.lengths_known)
      for (const auto& [path, md5] : manifest) server->add_fault("/files/" + path, Fault::make(Fault::Kind::NoLength).only("HEAD"));
    const auto records = run();
    ASSERT_FALSE(records.back().error.has_value()) << *records.back().error;
    EXPECT_EQ(records.back().percent, 100);
    int after_small = -1;
    std::vector<int> during_large;
    for (const auto& r : records) {
      if (r.status == "Проверка: a3.txt") after_small = r.percent;
      if (r.status.starts_with("Загрузка (5/5): z_large.bin · ")) during_large.push_back(r.percent);
    }
    ASSERT_GE(after_small, 0);
    ASSERT_FALSE(during_large.empty());
    if (c.lengths_known) {
      // 80 000 of 1 880 000 bytes, and what came of the large file meanwhile
      // (fetched ahead, so how much depends on the machine's pace): far from
      // the 80 % of four files in five.
      EXPECT_LE(after_small, 40);
      EXPECT_TRUE(std::any_of(during_large.begin(), during_large.end(), [](int p) { return p >= 30 && p <= 80; }))
          << "the bar moves through the large file";
      EXPECT_TRUE(std::is_sorted(during_large.begin(), during_large.end()));
    } else {
      EXPECT_EQ(after_small, 80);  // 4 of 5 files, as before
    }
  }
}

// With the server's list of files, the lengths are known without asking: an
// install of more files than the space estimate would sample sends no HEAD at
// all, the space check is exact, and the bar follows bytes.
TEST_F(UpdateRunTest, WithTheListOfFilesNoLengthIsAskedAndTheBarFollowsBytes) {
  for (int i = 0; i < 40; ++i) publish("BepInEx/plugins/p" + std::to_string(i) + ".dll", pattern(3000, 60 + i));
  publish("z_large.bin", pattern(1800000, 59));  // under 2 MiB: one stream
  // The large file takes some 3.4 s to arrive: the small ones are done long before.
  server->add_fault("/files/z_large.bin", Fault::make(Fault::Kind::Trickle, 0, 16 * 1024, 30ms).only("GET"));
  serve_file_list();
  // Exactly the plan's bytes fit: more would be refused as not enough space.
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : published) total += bytes.size();
  free_bytes = total;
  const auto records = run(false, false);
  ASSERT_FALSE(records.back().error.has_value()) << *records.back().error;
  for (const auto& [path, bytes] : published) EXPECT_EQ(on_disk(path), bytes) << path;
  for (const auto& request : server->requests()) EXPECT_NE(request.method, "HEAD") << request.path;
  int after_small = -1;
  for (const auto& r : records)
    if (r.status == "Проверка: BepInEx/plugins/p9.dll") after_small = r.percent;
  // By files, 41 of 42 would show 97 %; by bytes it is 120 000 of 1 920 000 and
  // what came of the large file meanwhile, which is far from all of it.
  ASSERT_GE(after_small, 0);
  EXPECT_LT(after_small, 90);

  free_bytes = total - 1;
  fs::remove_all(game);
  fs::create_directories(game);
  const auto short_of_space = run(false, false);
  ASSERT_TRUE(short_of_space.back().error.has_value());
  EXPECT_TRUE(short_of_space.back().error->starts_with("Недостаточно места на диске")) << *short_of_space.back().error;
}

// ---- remembered digests --------------------------------------------------------

#ifdef __linux__
// How often each file under a folder was opened, as the system saw it.
class OpenCount {
 public:
  explicit OpenCount(const fs::path& folder) : events_(folders_under(folder), IN_OPEN) {}
  bool ok() const { return events_.ok(); }
  // Opens of each file name since the last call.
  std::map<std::string, int> take() {
    std::map<std::string, int> out;
    for (const auto& e : events_.take()) {
      // The write probe (a file without a name where the system can) is no
      // game file.
      if (!(e.mask & IN_ISDIR) && !e.name.starts_with(".kest_wprobe") && !e.name.starts_with("#")) ++out[e.name];
    }
    return out;
  }

 private:
  static std::vector<fs::path> folders_under(const fs::path& folder) {
    std::vector<fs::path> out{folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_directory()) out.push_back(entry.path());
    return out;
  }
  test::FileEvents events_;
};
#endif

class RememberedDigestsTest : public UpdateRunTest {
 protected:
  TempDir data;

  void SetUp() override {
    UpdateRunTest::SetUp();
    data_folder = data.path();
    // The files a test writes are changed within the same second as the run
    // that reads them; how long a change must lie back is its own test.
    settle = std::chrono::nanoseconds(0);
  }

  fs::path record_file() const { return digest_record_path(data.path(), game); }

  // How many files the plan's pass read: its first progress record names them
  // ("Проверка файлов: 0/N · ..."); without one it read none.
  static int files_read(const std::vector<RunProgress>& records) {
    constexpr std::string_view head = "Проверка файлов: 0/";
    for (const auto& r : records) {
      if (!r.status.starts_with(head)) continue;
      int total = 0;
      std::from_chars(r.status.data() + head.size(), r.status.data() + r.status.size(), total);
      return total;
    }
    return 0;
  }

  static void expect_up_to_date(const std::vector<RunProgress>& records, const std::string& status) {
    expect_well_formed(records);
    ASSERT_FALSE(records.back().error) << *records.back().error;
    EXPECT_EQ(records.back().status, status);
  }

  void publish_set() {
    publish("RustClient.exe", "client v1");
    publish("RustClient_Data/level0", pattern(300000, 1));
    publish("BepInEx/plugins/Kest.dll", "plugin");
    put("RustClient.exe", "client v1");
    put("RustClient_Data/level0", pattern(300000, 1));
    put("BepInEx/plugins/Kest.dll", "plugin");
  }
};

TEST_F(RememberedDigestsTest, AStartReadsOnlyWhatChangedAndEachFileOncePerRun) {
  // A settle time well above the clock's tick, and the files in place older
  // than it, so that only the download is too fresh to be trusted.
  settle = std::chrono::milliseconds(200);
  publish_set();
  publish("RustClient_Data/new.assets", pattern(100000, 2));
  std::this_thread::sleep_for(300ms);
#ifdef __linux__
  OpenCount opens(game);
  ASSERT_TRUE(opens.ok());
#endif
  // The first run reads the three files in place and downloads the fourth,
  // which it checks in its temporary: none is read a second time.
  const auto first = run();
  expect_up_to_date(first, "Обновлено файлов: 1");
  EXPECT_EQ(files_read(first), 3);
#ifdef __linux__
  const std::map<std::string, int> once = {{"RustClient.exe", 1}, {"level0", 1}, {"Kest.dll", 1}};
  EXPECT_EQ(opens.take(), once) << "the final check reads nothing it already read";
#endif
  EXPECT_EQ(on_disk("RustClient_Data/new.assets"), pattern(100000, 2));
  EXPECT_TRUE(fs::exists(record_file()));
#ifdef __linux__
  opens.take();  // the test's own reading
#endif
  // The downloaded file was written just before its digest was remembered, so
  // the next run reads it once more; from then on nothing is read.
  std::this_thread::sleep_for(300ms);
  const auto second = run();
  expect_up_to_date(second, "Все файлы актуальны!");
  EXPECT_EQ(files_read(second), 1);
  const auto third = run();
  expect_up_to_date(third, "Все файлы актуальны!");
  EXPECT_EQ(files_read(third), 0);
#ifdef __linux__
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{{"new.assets", 1}}));
#endif
  EXPECT_EQ(server->count("GET", "/files/RustClient_Data/new.assets"), 1);
}

TEST_F(RememberedDigestsTest, ChangesAfterARunAreFoundAndRepairedAtTheNextUpdate) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // of RustClient_Data/level0
    int read;                                      // files the next run reads
  };
  const auto same_size = pattern(300000, 9);
  const Case cases[] = {
      {"new content, new time", [](const fs::path& f) { test::write_file(f, "something else"); }, 1},
      {"another file copied in with the old size and time (cp -p)",
       [&](const fs::path& f) {
         const auto time = fs::last_write_time(f);
         const fs::path copy = f.parent_path() / "copy.tmp";
         test::write_file(copy, same_size);
         fs::last_write_time(copy, time);
         fs::rename(copy, f);
       },
       1},
      {"changed right after the run, same size, time put back",
       [&](const fs::path& f) {
         const auto time = fs::last_write_time(f);
         test::write_file(f, same_size);
         fs::last_write_time(f, time);
       },
       1},
      {"deleted", [](const fs::path& f) { fs::remove(f); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    fs::create_directories(game);
    fs::remove(record_file());
    publish_set();
    expect_up_to_date(run(), "Все файлы актуальны!");
    const int gets = server->count("GET", "/files/RustClient_Data/level0");
    c.change(game / "RustClient_Data" / "level0");

    const auto next = run();
    expect_up_to_date(next, "Обновлено файлов: 1");
    EXPECT_EQ(files_read(next), c.read) << "only the changed file is read";
    EXPECT_EQ(on_disk("RustClient_Data/level0"), pattern(300000, 1));
    EXPECT_EQ(server->count("GET", "/files/RustClient_Data/level0"), gets + 1);
  }
}

TEST_F(RememberedDigestsTest, AManifestThatMovedOnIsPlannedWithoutReadingTheFile) {
  publish_set();
  expect_up_to_date(run(), "Все файлы актуальны!");
  publish("RustClient.exe", "client v2");
  const auto next = run();
  expect_up_to_date(next, "Обновлено файлов: 1");
  EXPECT_EQ(files_read(next), 0) << "the remembered digest says the file differs";
  EXPECT_EQ(on_disk("RustClient.exe"), "client v2");
}

TEST_F(RememberedDigestsTest, AnUnusableRecordIsRebuiltNeverAnError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"another format version",
       [](const fs::path& f) {
         std::string text = test::read_file(f);
         test::write_file(f, "kest-digests 999" + text.substr(text.find('\n')));
       }},
      {"another folder's record",
       [&](const fs::path& f) {
         std::string text = test::read_file(f);
         const std::size_t second = text.find('\n') + 1;
         test::write_file(f, text.replace(second, text.find('\n', second) - second, path_utf8(root.path() / "Other")));
       }},
      {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"not a file at all", [](const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f / "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(record_file());
    publish_set();
    expect_up_to_date(run(), "Все файлы актуальны!");
    c.spoil(record_file());
    const auto next = run();
    expect_up_to_date(next, "Все файлы актуальны!");
    EXPECT_EQ(files_read(next), 3) << "every file read again";
    if (fs::is_regular_file(record_file())) {
      EXPECT_EQ(files_read(run()), 0) << "the record was rebuilt";
    }
  }
}

TEST_F(RememberedDigestsTest, OnlyADigestTakenSafelyAfterTheLastChangeIsTrusted) {
  settle = STAMP_SETTLE_TIME;
  publish_set();
  const auto first = run();
  expect_up_to_date(first, "Все файлы актуальны!");
  EXPECT_EQ(files_read(first), 3);
  // Written a moment ago: a change within the same tick could not be told from
  // the state remembered, so the files are read again.
  EXPECT_EQ(files_read(run()), 3);
}

TEST_F(RememberedDigestsTest, AReleaseRemovesWhatItDroppedAndNothingElse) {
  publish_set();
  publish("RustClient_Data/retired.assets", "retired in the next release");
  publish("RustClient_Data/edited.assets", "retired too, but the player edits it");
  publish("RustClient_Data/Renamed.assets", "only its letter case changes");
  put("RustClient_Data/retired.assets.bak", "the player's own copy");
  expect_up_to_date(run(), "Обновлено файлов: 3");
  test::write_file(game / "RustClient_Data" / "edited.assets", "the player's edit");

  // The next release drops three files and renames one by letter case only.
  manifest.erase("RustClient_Data/retired.assets");
  manifest.erase("RustClient_Data/edited.assets");
  manifest.erase("RustClient_Data/Renamed.assets");
  manifest["RustClient_Data/renamed.assets"] = md5_hex("only its letter case changes");
  write(served.path() / "RustClient_Data" / "renamed.assets", "only its letter case changes");
  ignore_case = platform::FILE_NAMES_IGNORE_CASE;
  const auto next = run();
  expect_well_formed(next);
  ASSERT_FALSE(next.back().error) << *next.back().error;
  EXPECT_FALSE(exists("RustClient_Data/retired.assets")) << "dropped by the release";
  EXPECT_EQ(on_disk("RustClient_Data/retired.assets.bak"), "the player's own copy");
  EXPECT_EQ(on_disk("RustClient_Data/edited.assets"), "the player's edit") << "no longer what the launcher placed";
  EXPECT_EQ(on_disk("RustClient_Data/renamed.assets"), "only its letter case changes");
  EXPECT_EQ(on_disk("RustClient.exe"), "client v1");
  const DigestRecord record = DigestRecord::load(record_file(), game);
  EXPECT_EQ(record.entries().count("RustClient_Data/retired.assets"), 0u);
  EXPECT_EQ(record.entries().count("RustClient_Data/edited.assets"), 0u) << "the player's own from now on";

  // A file of the player's at a name that once was the launcher's stays too.
  test::write_file(game / "RustClient_Data" / "retired.assets", "the player's file of that name");
  expect_up_to_date(run(), "Все файлы актуальны!");
  EXPECT_EQ(on_disk("RustClient_Data/retired.assets"), "the player's file of that name");
}

TEST_F(RememberedDigestsTest, TheCheckingReportsItsProgressAndCancelStopsIt) {
  // Large enough that the reading takes several reports.
  for (int i = 0; i < 4; ++i) {
    const std::string name = "RustClient_Data/sharedassets" + std::to_string(i) + ".assets";
    const std::string bytes = pattern(6 * 1024 * 1024, 20 + i);
    publish(name, bytes);
    put(name, bytes);
  }
  const auto records = run();
  expect_up_to_date(records, "Все файлы актуальны!");
  std::vector<RunProgress> checking;
  for (const auto& r : records)
    if (r.status.starts_with("Проверка файлов: ")) checking.push_back(r);
  ASSERT_GE(checking.size(), 2u) << status_list(records);
  EXPECT_EQ(checking.front().status, "Проверка файлов: 0/4 · 0.0/24.0 МБ");
  EXPECT_EQ(checking.back().status, "Проверка файлов: 4/4 · 24.0/24.0 МБ");
  for (std::size_t i = 0; i + 1 < checking.size(); ++i) EXPECT_LE(checking[i].percent, checking[i + 1].percent);
  EXPECT_EQ(checking.front().stage, Stage::CheckingClient);

  // In English, and stopped by the player's cancel at its first report: a
  // sparse file of 2 GiB takes seconds to read, the cancel a chunk.
  fs::remove(record_file());
  std::ofstream(game / "RustClient_Data" / "huge.assets").close();
  fs::resize_file(game / "RustClient_Data" / "huge.assets", 2ull << 30);
  manifest["RustClient_Data/huge.assets"] = md5_hex("not what is in place");
  server->set_manifest(manifest_text());
  UpdateSystem e = env();
  LauncherSettings english;
  english.language = Language::en;
  auto [tx, rx] = make_channel<RunProgress>();
  std::thread worker([&, tx = std::move(tx)]() mutable { run_update(std::move(tx), game, english, e); });
  std::vector<RunProgress> cancelled;
  while (auto r = rx.recv()) {
    cancelled.push_back(*r);
    if (r->status.starts_with("Checking files: ")) e.cancel.cancel();
  }
  worker.join();
  ASSERT_TRUE(e.cancel.cancelled()) << status_list(cancelled);
  expect_well_formed(cancelled);
  EXPECT_TRUE(cancelled.back().cancelled);
  EXPECT_EQ(cancelled.back().status, "Обновление отменено");
  EXPECT_EQ(cancelled.back().files_updated, 0u);
  for (const auto& r : cancelled) EXPECT_FALSE(r.status.starts_with("Финальная проверка")) << "stopped before it";
}

}  // namespace
}  // namespace kest
