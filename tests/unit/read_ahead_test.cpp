// The read-ahead of an update run's files, against the in-process content server:
// records and placement stay in plan order, a failed read-ahead fetch counts as
// the file's first try and the others follow as always, and nothing is left in
// the temporary folder whatever way a run ends.
#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#endif

#include "cdn/read_ahead.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "support/content_server.h"
#include "support/file_events.h"
#include "support/test_publisher.h"
#include "support/test_support.h"
#include "update/update_run.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ContentServer;
using test::Fault;
using test::ScopedEnv;
using test::TempDir;

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 11;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string digest(const std::string& bytes) { return md5_bytes(bytes).value(); }

class ReadAheadTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TempDir served;
  TempDir root;
  ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};
  fs::path game = root.path() / "Rust";
  std::unique_ptr<ContentServer> server = std::make_unique<ContentServer>(served.path());
  std::map<std::string, std::string> manifest;
  std::mutex pause_mutex;
  std::vector<std::chrono::milliseconds> pauses;

  void SetUp() override { fs::create_directories(game); }

  void publish(const std::string& path, const std::string& bytes) {
    const fs::path file = served.path() / u8path(path);
    fs::create_directories(file.parent_path());
    test::write_file(file, bytes);
    manifest[path] = digest(bytes);
  }
  // Files f00 … f{n-1}, in plan (and manifest) order, of varied sizes.
  std::vector<std::string> publish_files(int n, std::size_t size = 30000) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back(test::numbered(i < 10 ? "f0" : "f", static_cast<std::size_t>(i)) + ".bin");
      publish(names.back(), bytes_of(size + static_cast<std::size_t>(i) * 977, static_cast<unsigned>(i)));
    }
    return names;
  }
  std::string on_disk(const std::string& path) { return test::read_file(game / u8path(path)); }
  bool temporaries_left() {
    const fs::path folder = tmp.path() / "KestLauncher";
    return fs::exists(folder) && !fs::is_empty(folder);
  }
  // What a stopped fetch keeps for the next run: "{file}_{32 hex}.kestpart" of
  // one of `fetched` (one stream each, for files under 2 MiB), the same name a
  // later fetch of that version looks for. Gives how many there are.
  std::size_t kept_for_the_next_run(const std::vector<std::string>& fetched) {
    const fs::path folder = tmp.path() / "KestLauncher";
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = path_utf8(it->path().filename());
      bool known = false;
      for (const auto& f : fetched)
        known = known || std::regex_match(name, std::regex(std::regex_replace(f, std::regex("\\."), "\\.") +
                                                           "_[0-9a-f]{32}\\.kestpart"));
      EXPECT_TRUE(known) << name;
      ++n;
    }
    return n;
  }

  ContentClient client() {
    auto c = build_content_client(LAUNCHER_VERSION);
    EXPECT_TRUE(c.ok());
    c->sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(pause_mutex);
      pauses.push_back(d);
    };
    c->jitter = [] { return 0.5; };  // the growing pauses without their spread
    return *c;
  }

  std::vector<RunProgress> run() {
    std::string text = "{";
    for (const auto& [k, v] : manifest) text += (text.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
    server->set_manifest(text + "}");
    UpdateSystem e;
    e.build_client = [this](std::string_view) -> Result<ContentClient> { return client(); };
    e.bases = [this](const LauncherSettings&) { return std::vector<std::string>{server->base_url()}; };
    e.is_elevated = [] { return false; };
    e.is_update_helper = [] { return false; };
    e.probe_writable = [](const fs::path& p) { return probe_writable(p); };
    e.run_elevated_update = [](const fs::path&, std::optional<std::uint64_t>) -> Result<std::uint32_t> {
      return fail("no elevation expected");
    };
    e.available_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    auto [tx, rx] = make_channel<RunProgress>();
    run_update(std::move(tx), game, LauncherSettings{}, e);
    std::vector<RunProgress> records;
    while (auto r = rx.recv()) records.push_back(*r);
    return records;
  }

  // The records of the run's steps, without the byte progress ones.
  static std::vector<std::string> steps(const std::vector<RunProgress>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.status.find(" · ") == std::string::npos) out.push_back(r.status);
    return out;
  }
  static std::vector<std::string> expected_steps(const std::vector<std::string>& names) {
    std::vector<std::string> out = {"Проверка обновлений...", "Проверка места на диске...",
                                    "Найдено файлов для обновления: " + std::to_string(names.size())};
    for (std::size_t i = 0; i < names.size(); ++i) {
      out.push_back("Загрузка (" + std::to_string(i + 1) + "/" + std::to_string(names.size()) + "): " + names[i]);
      out.push_back("Проверка: " + names[i]);
      out.push_back("Проверка: " + names[i]);
    }
    out.push_back("Финальная проверка файлов...");
    out.push_back("Обновлено файлов: " + std::to_string(names.size()));
    return out;
  }
};

#ifdef __linux__
// The names moved or written into a folder, in the order the system saw them.
class PlacementWatch {
 public:
  explicit PlacementWatch(const fs::path& folder) : events_({folder}, IN_MOVED_TO | IN_CLOSE_WRITE) {}
  bool ok() const { return events_.ok(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : events_.take()) out.push_back(std::move(e.name));
    return out;
  }

 private:
  test::FileEvents events_;
};
#endif

TEST_F(ReadAheadTest, RecordsAndPlacementFollowThePlanWhileLaterFilesArriveFirst) {
  const auto names = publish_files(12);
  // The first file trickles in, so the read-ahead has the later ones long before it.
  server->add_fault("/files/" + names[0], Fault::make(Fault::Kind::Trickle, 0, 1500, 15ms).only("GET"));
#ifdef __linux__
  PlacementWatch watch(game);
  ASSERT_TRUE(watch.ok());
#endif
  const auto records = run();
  ASSERT_FALSE(records.empty());
  ASSERT_FALSE(records.back().error) << *records.back().error;
  EXPECT_EQ(steps(records), expected_steps(names));
  // Byte progress of a file comes between its own "Загрузка" and "Проверка".
  std::string current;
  for (const auto& r : records) {
    if (r.status.find(" · ") == std::string::npos) {
      if (r.status.starts_with("Загрузка (")) current = r.status;
    } else {
      EXPECT_TRUE(r.status.starts_with(current + " · ")) << r.status << " after " << current;
    }
  }
  for (const auto& name : names) EXPECT_EQ(digest(on_disk(name)), manifest[name]) << name;
  EXPECT_GE(server->most_at_once(), 2) << "later files were fetched while the first one came in";
  for (const auto& name : names) EXPECT_EQ(server->count("GET", "/files/" + name), 1) << name;
#ifdef __linux__
  EXPECT_EQ(watch.names(), names) << "every file was put in place once, in plan order";
#endif
  EXPECT_FALSE(temporaries_left());
}

TEST_F(ReadAheadTest, ARunThatFailsLeavesNoTemporaryAndPlacesNothingBeyondTheFailure) {
  const auto names = publish_files(24);
  manifest[names[2]] = std::string(32, '0');  // its download will not match
  // The first file trickles in, so the read-ahead is well under way when the run fails.
  server->add_fault("/files/" + names[0], Fault::make(Fault::Kind::Trickle, 0, 1500, 15ms).only("GET"));
  const auto records = run();
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(records.back().error);
  EXPECT_EQ(*records.back().error, "Хеш не совпал: " + names[2]);
  EXPECT_TRUE(fs::exists(game / names[0]) && fs::exists(game / names[1]));
  for (std::size_t i = 2; i < names.size(); ++i) EXPECT_FALSE(fs::exists(game / names[i])) << names[i];
  EXPECT_GT(server->count("GET", "/files/" + names[5]), 0) << "later files were read ahead";
  EXPECT_FALSE(temporaries_left());
}

TEST_F(ReadAheadTest, AFailedReadAheadFetchIsTheFirstTryAndTheOthersFollow) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"404", Fault::make(Fault::Kind::Status, 404)},
      {"truncated", Fault::make(Fault::Kind::Truncate, 0, 100)},
      // (A connection reset before any answer is retried by the HTTP library
      // itself when the connection was a pooled one.)
      {"connection reset mid-body", Fault::make(Fault::Kind::Reset, 0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_unique<ContentServer>(served.path());
    manifest.clear();
    pauses.clear();
    fs::remove_all(game);
    fs::create_directories(game);
    const auto names = publish_files(6);
    // The first GET of f03 is the read-ahead's (the run reaches f03 after it).
    Fault once = c.fault;
    server->add_fault("/files/" + names[3], once.only("GET").limit(1));
    const auto records = run();
    ASSERT_FALSE(records.empty());
    ASSERT_FALSE(records.back().error) << *records.back().error;
    EXPECT_EQ(steps(records), expected_steps(names));
    EXPECT_EQ(digest(on_disk(names[3])), manifest[names[3]]);
    EXPECT_EQ(server->count("GET", "/files/" + names[3]), 2) << "the failed read-ahead fetch, then the second try";
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{600ms}) << "one failed try, one pause";
    EXPECT_FALSE(temporaries_left());
  }
}

// A file whose fetch ahead of the run was cut keeps what came: the run's next
// try asks only for the rest, with a list of files (its version from the
// list) and without one (its version from the server's validators).
TEST_F(ReadAheadTest, AFetchAheadCutNearItsEndIsResumedNotFetchedAgain) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "with the list of files" : "without the list");
    server = std::make_unique<ContentServer>(served.path());
    manifest.clear();
    pauses.clear();
    fs::remove_all(game);
    fs::create_directories(game);
    auto names = publish_files(3);
    const std::string big = "f03_big.bin";
    const std::string bytes = bytes_of(1536 * 1024, 77);  // under 2 MiB: one stream
    publish(big, bytes);
    names.push_back(big);
    if (listed) {
      std::string text = "{";
      std::map<std::string, std::string> contents;
      for (const auto& [k, v] : manifest) {
        text += (text.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
        contents[k] = test::read_file(served.path() / u8path(k));
      }
      server->set_document("/api/files", test::TestPublisher::file_list_text(text + "}", contents));
    }
    // The first GET of the large file is the read-ahead's: it is cut at 90 %.
    const std::uint64_t cut = bytes.size() / 10;
    server->add_fault("/files/" + big, Fault::make(Fault::Kind::Truncate, 0, cut).only("GET").limit(1));
    const std::uint64_t sent_before = server->body_bytes_sent();
    const auto records = run();
    ASSERT_FALSE(records.empty());
    ASSERT_FALSE(records.back().error) << *records.back().error;
    EXPECT_EQ(on_disk(big), bytes);
    std::vector<test::LoggedRequest> gets;
    for (const auto& r : server->requests())
      if (r.method == "GET" && r.path == "/files/" + big) gets.push_back(r);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].headers.count("range"), 0u);
    EXPECT_EQ(gets[1].headers["range"], "bytes=" + std::to_string(bytes.size() - cut) + "-") << "asked from byte 0 again";
    // The large file came once, and its last tenth once more at most.
    std::uint64_t small = 0;
    for (std::size_t i = 0; i < 3; ++i) small += test::read_file(served.path() / names[i]).size();
    EXPECT_LE(server->body_bytes_sent() - sent_before, small + bytes.size() + cut);
    EXPECT_FALSE(temporaries_left());
  }
}

TEST_F(ReadAheadTest, RefusedConnectionEndsTheReadAheadTryAndTheNextTryFetches) {
  const auto names = publish_files(3);
  std::string closed;
  {
    ContentServer gone(served.path());
    closed = gone.base_url();
  }
  auto c = client();
  ReadAhead ahead(c, closed, names);
  auto first = ahead.take(0, {});
  ASSERT_TRUE(first.has_value()) << "the read-ahead tried";
  ASSERT_FALSE(first->ok());
  EXPECT_FALSE(first->error().empty());

  auto got = download_file(c, server->base_url(), game, {names[0], manifest[names[0]]}, {},
                           [&](const FetchProgress&) { return std::optional<Result<FetchedFile>>(std::move(first)); });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(digest(on_disk(names[0])), manifest[names[0]]);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{600ms});
  EXPECT_EQ(server->count("GET", "/files/" + names[0]), 1);
  for (std::size_t i = 1; i < names.size(); ++i) {
    auto later = ahead.take(i, {});
    ASSERT_TRUE(later.has_value());
    EXPECT_FALSE(later->ok());
  }
  EXPECT_FALSE(temporaries_left());
}

TEST_F(ReadAheadTest, EndingItMidFetchStopsTheFetchesAndDeletesWhatItHeld) {
  // Each file would take over twelve seconds to trickle in (a stop is seen when
  // a chunk of the body has come, which WinHTTP hands over only when it is full).
  const auto names = publish_files(6, 1500000);
  for (const auto& name : names)
    server->add_fault("/files/" + name, Fault::make(Fault::Kind::Trickle, 0, 12000, 100ms).only("GET"));
  publish("quick.bin", "quick");
  {
    std::vector<std::string> paths{"quick.bin"};
    paths.insert(paths.end(), names.begin(), names.end());
    ReadAhead ahead(client(), server->base_url(), paths);
    auto quick = ahead.take(0, {});  // fetched; never put in place
    ASSERT_TRUE(quick.has_value() && quick->ok());
    EXPECT_TRUE(fs::exists((*quick)->temporary));
    fs::remove((*quick)->temporary);  // the taken file is the taker's to delete
    for (int i = 0; i < 2000 && server->count("GET", "/files/" + names[1]) == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(server->count("GET", "/files/" + names[1]), 0);
  }
  // The taken file is gone; of the fetches it stopped, only the bytes kept for
  // the next run stay, named for it.
  EXPECT_LE(kept_for_the_next_run(names), names.size());
}

TEST_F(ReadAheadTest, ACancelledRunFetchesNothingMore) {
  const auto names = publish_files(8, 1500000);
  for (const auto& name : names)
    server->add_fault("/files/" + name, Fault::make(Fault::Kind::Trickle, 0, 12000, 100ms).only("GET"));
  std::atomic<bool> cancelled{false};
  {
    ReadAheadLimits limits;
    limits.files = 2;  // f00 and f01 are under way; the others wait for the run
    ReadAhead ahead(client(), server->base_url(), names, limits, [&] { return cancelled.load(); });
    for (int i = 0; i < 2000 && (server->count("GET", "/files/" + names[0]) == 0 ||
                                 server->count("GET", "/files/" + names[1]) == 0);
         ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->count("GET", "/files/" + names[1]), 1);
    cancelled = true;
    // The run goes on taking entries (as it would until it sees the cancel):
    // the fetches under way stop at their next chunk, and no later one begins.
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      auto got = ahead.take(i, {});
      if (got) {
        EXPECT_FALSE(got->ok()) << "stopped at its next chunk";
      }
      if (i < 2) {
        EXPECT_TRUE(got.has_value()) << "its fetch had begun";
      }
    }
    for (std::size_t i = 2; i < names.size(); ++i) {
      EXPECT_EQ(server->count("HEAD", "/files/" + names[i]), 0) << names[i];
      EXPECT_EQ(server->count("GET", "/files/" + names[i]), 0) << names[i];
    }
  }
  // What came of f00 and f01 stays for the next run; nothing else.
  EXPECT_LE(kept_for_the_next_run({names[0], names[1]}), 2u);
}

// An entry with no path (a file the run builds from its old version) is never
// fetched ahead; the entries after it are.
TEST_F(ReadAheadTest, AnEntryWithoutAPathIsLeftToTheRun) {
  const auto names = publish_files(4);
  std::vector<std::string> paths = names;
  paths[1].clear();
  ReadAhead ahead(client(), server->base_url(), paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto got = ahead.take(i, {});
    if (i == 1) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value() && got->ok());
    EXPECT_EQ(test::read_file((*got)->temporary), test::read_file(served.path() / names[i]));
    fs::remove((*got)->temporary);
  }
  EXPECT_EQ(server->count("HEAD", "/files/" + names[1]), 0);
  EXPECT_EQ(server->count("GET", "/files/" + names[1]), 0);
  EXPECT_FALSE(temporaries_left());
}

TEST_F(ReadAheadTest, NoMoreFetchesAtOnceThanItsBound) {
  const auto names = publish_files(10);
  for (const auto& name : names)
    server->add_fault("/files/" + name, Fault::make(Fault::Kind::Trickle, 0, 4000, 5ms).only("GET"));
  ReadAheadLimits limits;
  limits.files = 2;
  ReadAhead ahead(client(), server->base_url(), names, limits);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto got = ahead.take(i, {});
    ASSERT_TRUE(got.has_value() && got->ok()) << names[i];
    EXPECT_EQ(test::read_file((*got)->temporary), test::read_file(served.path() / names[i]));
    fs::remove((*got)->temporary);
  }
  // The server may still count an answered request for a moment after its
  // client has gone on to the next one: one more than the bound at most.
  EXPECT_LE(server->most_at_once(), 3);
  EXPECT_GE(server->most_at_once(), 2);
}

}  // namespace
}  // namespace kest
