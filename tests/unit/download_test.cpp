// Downloads against the in-process content server on loopback: ranged and
// single-stream fetches, retries, clean-up of temporary files, the meter.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cdn/block_index.h"
#include "cdn/delta_download.h"
#include "cdn/download.h"
#include "cdn/file_list.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/elevation.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/long_path.h"
#include "platform/open_folder.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/shared_read.h"
#include "support/content_server.h"
#include "support/launcher_builds.h"
#include "support/test_support.h"
#include "unprivileged.h"
#include "update/download_meter.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ContentServer;
using test::Fault;
using test::ScopedEnv;
using test::TempDir;

std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) out.push_back(path_utf8(fs::relative(e.path(), folder)));
  std::sort(out.begin(), out.end());
  return out;
}

// The elevated run's way to a destination's folder as these tests give it: the
// folder made where missing and opened by its path (the run reaches it from
// the game folder one name at a time; update_run_test shows that).
Result<std::shared_ptr<const platform::OpenFolder>> open_destination_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(platform::for_file_calls(folder), ec);
  auto opened = platform::OpenFolder::open(folder);
  if (!opened) return opened.failure();
  return std::make_shared<const platform::OpenFolder>(std::move(*opened));
}

// A file's bytes, read as another program may while the launcher holds it open
// without sharing its deletion (a staged file on Windows).
std::string shared_bytes(const fs::path& file) {
  auto in = platform::SharedReadFile::open(file);
  if (!in) return "cannot open: " + in.error();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    auto n = in->read(buffer, sizeof buffer);
    if (!n) return "cannot read: " + n.error();
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  TempDir tmp;      // the system temporary folder for the test
  TempDir served;   // what the server serves under /files/
  TempDir game;     // the game folder
  // The temporary folder comes from the environment on both systems.
  ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};
  std::unique_ptr<ContentServer> server;
  ContentClient client;
  std::mutex sleep_mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::pair<ProgressSender, ProgressReceiver> channel = make_channel<RunProgress>();
  RunProgress record;
  std::unique_ptr<DownloadMeter> meter;
  std::unique_ptr<TransferGauge> gauge;

  void SetUp() override {
    server = std::make_unique<ContentServer>(served.path());
    auto c = build_content_client(LAUNCHER_VERSION);
    ASSERT_TRUE(c.ok());
    client = c.value();
    client.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleep_mutex);
      sleeps.push_back(d);
    };
    client.jitter = [] { return 0.5; };  // the growing pauses without their spread
    record.stage = Stage::DownloadingUpdate;
    meter = std::make_unique<DownloadMeter>(record, channel.first);
    gauge = std::make_unique<TransferGauge>(meter->callback(), client.now);
    ASSERT_EQ(download_temp_folder(), tmp.path() / "KestLauncher");
  }

  std::string serve(const std::string& rel, const std::string& bytes) {
    const fs::path p = served.path() / u8path(rel);
    fs::create_directories(p.parent_path());
    test::write_file(p, bytes);
    return bytes;
  }

  // Downloads what the manifest would name: the served file's digest (its
  // digest when it is served at all; a file that is not is never checked).
  Result<std::uint64_t> download(const std::string& rel) {
    const fs::path source = served.path() / u8path(rel);
    return download(rel, fs::exists(source) ? md5_file(source).value() : std::string(32, '0'));
  }
  Result<std::uint64_t> download(const std::string& rel, const std::string& md5) {
    meter->begin_file(rel);
    return download_file(client, server->base_url(), game.path(), ManifestEntry{rel, md5}, meter->callback());
  }

  std::vector<RunProgress> records() {
    std::vector<RunProgress> out;
    RunProgress r;
    while (channel.second.try_recv(r) == RecvStatus::Value) out.push_back(r);
    return out;
  }

  std::vector<std::string> range_headers(const std::string& path) {
    std::vector<std::string> out;
    for (auto& r : server->requests())
      if (r.method == "GET" && r.path == path) out.push_back(r.headers.count("range") ? r.headers["range"] : "");
    std::sort(out.begin(), out.end());
    return out;
  }

  // Nothing of a download may stay behind in the temporary folder.
  void expect_no_temporaries() { EXPECT_EQ(files_in(download_temp_folder()), std::vector<std::string>{}); }
};

TEST_F(DownloadTest, TenMebibytesArriveInFourRangesAndAreAssembled) {
  const std::string body = serve("RustClient_Data/big.bin", pattern(10 * 1024 * 1024));
  auto r = download("RustClient_Data/big.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), 10u * 1024 * 1024);
  EXPECT_EQ(test::read_file(game.path() / "RustClient_Data" / "big.bin"), body);
  EXPECT_EQ(range_headers("/files/RustClient_Data/big.bin"),
            (std::vector<std::string>{"bytes=0-2621439", "bytes=2621440-5242879", "bytes=5242880-7864319",
                                      "bytes=7864320-10485759"}));
  EXPECT_EQ(server->count("HEAD", "/files/RustClient_Data/big.bin"), 1);
  for (auto& req : server->requests()) {
    if (req.method != "GET") continue;
    EXPECT_EQ(req.headers["accept-encoding"], "identity");
    EXPECT_EQ(req.headers["cache-control"], "no-cache");
  }
  expect_no_temporaries();
  EXPECT_TRUE(sleeps.empty());
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().bytes_done, 10u * 1024 * 1024);
  EXPECT_EQ(recs.back().stage, Stage::DownloadingUpdate);
  EXPECT_EQ(recs.back().status.rfind("Загрузка (1/1): RustClient_Data/big.bin · 10.0/10.0 МБ · ", 0), 0u)
      << recs.back().status;
}

TEST_F(DownloadTest, RangedThresholdIsTwoMebibytes) {
  serve("exact.bin", pattern(2097152, 2));
  serve("below.bin", pattern(2097151, 3));
  ASSERT_TRUE(download("exact.bin").ok());
  ASSERT_TRUE(download("below.bin").ok());
  EXPECT_EQ(range_headers("/files/exact.bin"),
            (std::vector<std::string>{"bytes=0-524287", "bytes=1048576-1572863", "bytes=1572864-2097151",
                                      "bytes=524288-1048575"}));
  EXPECT_EQ(range_headers("/files/below.bin"), std::vector<std::string>{""});
  EXPECT_EQ(test::read_file(game.path() / "exact.bin"), pattern(2097152, 2));
  EXPECT_EQ(test::read_file(game.path() / "below.bin"), pattern(2097151, 3));
  expect_no_temporaries();
}

TEST(RangePlan, FourPartsOfCeilQuarter) {
  EXPECT_EQ(range_of_part(10485760, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 2621439}));
  EXPECT_EQ(range_of_part(10485760, 3), (std::pair<std::uint64_t, std::uint64_t>{7864320, 10485759}));
  // 2 MiB + 1: parts of 524289 bytes, the last one shorter.
  EXPECT_EQ(range_of_part(2097153, 2), (std::pair<std::uint64_t, std::uint64_t>{1048578, 1572866}));
  EXPECT_EQ(range_of_part(2097153, 3), (std::pair<std::uint64_t, std::uint64_t>{1572867, 2097152}));
}

TEST_F(DownloadTest, ServerIgnoringRangesFailsTheRangedPhaseAndTheTryGoesOnAsOneStream) {
  const std::string body = serve("ign.bin", pattern(3 * 1024 * 1024, 4));
  server->add_fault("/files/ign.bin", Fault::make(Fault::Kind::IgnoreRange));
  auto ranged = download_ranged(client, file_url(server->base_url(), "ign.bin"), game.path() / "ign.bin",
                                body.size(), *gauge);
  ASSERT_FALSE(ranged.ok());
  EXPECT_EQ(ranged.error(), "HTTP 200 (range 786432-1572863)");
  EXPECT_FALSE(fs::exists(game.path() / "ign.bin"));
  expect_no_temporaries();

  auto r = download("ign.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(game.path() / "ign.bin"), body);
  EXPECT_TRUE(sleeps.empty());  // the same try
  EXPECT_EQ(server->count("GET", "/files/ign.bin"), 4 + 4 + 1);
  expect_no_temporaries();
}

// A length announced beyond the free space of the temporary folder's volume is
// refused before anything is written: the ranged fetch by the length of the
// HEAD answer, the single stream by its Content-Length.
TEST_F(DownloadTest, AnnouncedLengthBeyondTheFreeSpaceIsRefusedBeforeWriting) {
  const std::uint64_t huge = 1ull << 62;  // 4 EiB: no volume has that much free
  const std::string refused = "Недостаточно места на диске: нужно " + std::to_string(huge) + " байт, свободно ";
  const std::string body = serve("huge.bin", pattern(3 * 1024 * 1024, 5));
  server->add_fault("/files/huge.bin", Fault::make(Fault::Kind::HugeLength, 0, huge));
  auto ranged = download_ranged(client, file_url(server->base_url(), "huge.bin"), game.path() / "huge.bin", huge, *gauge);
  ASSERT_FALSE(ranged.ok());
  EXPECT_EQ(ranged.error().rfind(refused, 0), 0u) << ranged.error();
  EXPECT_EQ(server->count("GET", "/files/huge.bin"), 0);  // no range was asked for
  expect_no_temporaries();

  auto r = download("huge.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(refused, 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(game.path() / "huge.bin"));
  expect_no_temporaries();

  // The honest length goes through.
  server->clear_faults();
  auto honest = download("huge.bin");
  ASSERT_TRUE(honest.ok()) << honest.error();
  EXPECT_EQ(test::read_file(game.path() / "huge.bin"), body);
}

TEST_F(DownloadTest, RangedFailuresFallBackToOneStreamWithinTheTry) {
  struct Case {
    Fault fault;
    std::string error_start;
  } cases[] = {
      {Fault::make(Fault::Kind::ShortParts, 0, 10), "range обрезан: 786422 из 786432 (0-786431)"},
      {Fault::make(Fault::Kind::Reset, 0, 1000).only("GET").limit(4), "обрыв range: "},
      {Fault::make(Fault::Kind::Status, 500).only("GET").limit(4), "HTTP 500 (range 0-786431)"},
      // A GiB of filler after each range: cut at the range's end.
      {Fault::make(Fault::Kind::LongParts, 0, 1ull << 30).only("GET").limit(4),
       "обрыв range: ответ 206 длиннее диапазона (786432 байт)"},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string name = "f" + std::to_string(n++) + ".bin";
    const std::string body = serve(name, pattern(3 * 1024 * 1024, static_cast<unsigned>(n)));
    server->add_fault("/files/" + name, c.fault);
    auto ranged = download_ranged(client, file_url(server->base_url(), name), game.path() / name, body.size(), *gauge);
    ASSERT_FALSE(ranged.ok());
    bool reported_as_short = false;
#ifdef _WIN32
    // WinHTTP may report a reset as an early end of the body.
    reported_as_short = ranged.error().rfind("range обрезан: 1000 из ", 0) == 0;
#endif
    if (!reported_as_short) {
      EXPECT_EQ(ranged.error().rfind(c.error_start, 0), 0u) << ranged.error();
    }
    expect_no_temporaries();
    auto r = download(name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(test::read_file(game.path() / name), body);
    expect_no_temporaries();
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(DownloadTest, RefusedWorkerThreadFailsTheRangedPhaseAndTheTryGoesOnAsOneStream) {
  const std::string body = serve("refused.bin", pattern(3 * 1024 * 1024, 9));
  std::atomic<int> started{0};
  client.start_thread = [&](std::function<void()> work) {
    // The system gives two threads and refuses the third.
    if (started.fetch_add(1) == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
  auto ranged = download_ranged(client, file_url(server->base_url(), "refused.bin"), game.path() / "refused.bin",
                                body.size(), *gauge);
  ASSERT_FALSE(ranged.ok());
  EXPECT_EQ(ranged.error().rfind("поток загрузки не запущен: ", 0), 0u) << ranged.error();
  EXPECT_EQ(started, 3);
  auto asked = range_headers("/files/refused.bin");
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-786431", "bytes=786432-1572863"}));
  EXPECT_FALSE(fs::exists(game.path() / "refused.bin"));
  expect_no_temporaries();

  started = 0;
  auto r = download("refused.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(game.path() / "refused.bin"), body);
  const auto second = range_headers("/files/refused.bin");
  EXPECT_EQ(second.size(), 2u + 2u + 1u);
  EXPECT_EQ(std::count(second.begin(), second.end(), ""), 1);  // the same try, as one stream
  EXPECT_TRUE(sleeps.empty());
  expect_no_temporaries();
}

TEST_F(DownloadTest, TruncatedStreamFailsEightTriesAndLeavesTheOldFile) {
  serve("cut.dll", pattern(50000, 5));
  test::write_file(game.path() / "cut.dll", "old stale content");
  server->add_fault("/files/cut.dll", Fault::make(Fault::Kind::Truncate, 0, 10).only("GET"));
  auto r = download("cut.dll");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "файл обрезан: получено 49990 из 50000 байт");
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{600ms, 1200ms, 1800ms, 2400ms, 3000ms, 3600ms, 4200ms}));
  EXPECT_EQ(server->count("GET", "/files/cut.dll"), 8);
  EXPECT_EQ(test::read_file(game.path() / "cut.dll"), "old stale content") << "a failed try leaves the old file";
  expect_no_temporaries();
}

// A chunked body announces no length (on HEAD either), so only the library can
// tell that it ended early: that is a failed read, never a short file put in place.
TEST_F(DownloadTest, ChunkedBodyCutShortFailsEveryTryAndIsNeverPutInPlace) {
  if (test::running_under_wine())
    GTEST_SKIP() << "Wine's WinHTTP takes the end of the connection for the end of a chunked body";
  serve("chunked.dll", pattern(300000, 8));
  test::write_file(game.path() / "chunked.dll", "old stale content");
  server->add_fault("/files/chunked.dll", Fault::make(Fault::Kind::ChunkedCut, 0, 10));
  auto failed = download("chunked.dll");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("обрыв загрузки: ")) << failed.error();
  EXPECT_EQ(server->count("GET", "/files/chunked.dll"), 8);
  EXPECT_EQ(sleeps.size(), 7u);
  EXPECT_EQ(test::read_file(game.path() / "chunked.dll"), "old stale content") << "a failed try leaves the old file";
  expect_no_temporaries();
}

TEST_F(DownloadTest, ChunkedBodyArrivesWhole) {
  const std::string body = serve("whole.dll", pattern(300000, 8));
  server->add_fault("/files/whole.dll", Fault::make(Fault::Kind::Chunked));
  auto whole = download("whole.dll");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole.value(), body.size());
  EXPECT_EQ(test::read_file(game.path() / "whole.dll"), body);
  EXPECT_TRUE(sleeps.empty());
  expect_no_temporaries();
}

#ifndef _WIN32
// Files that may not grow past a limit (RLIMIT_FSIZE: writes beyond it fail with
// EFBIG) make every write path fail: a part, the assembly, the single stream.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(DownloadTest, WriteFailuresEndEachPathWithItsTextAndLeaveNothing) {
  serve("parts.bin", pattern(5 * 1024 * 1024, 11));  // parts of 1.25 MiB
  serve("whole.bin", pattern(3 * 1024 * 1024, 12));  // parts of 0.75 MiB
  const std::string text = std::strerror(EFBIG);
  struct Case {
    std::string name;
    std::string ranged_error;
  } cases[] = {
      {"parts.bin", "запись range: " + text},
      {"whole.bin", "сборка файла: " + text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = fs::file_size(served.path() / c.name);
    Result<std::uint64_t> ranged = fail("not run");
    Result<std::uint64_t> whole = fail("not run");
    {
      FileSizeLimit limit(1024 * 1024);
      ranged = download_ranged(client, file_url(server->base_url(), c.name), game.path() / c.name, size, *gauge);
      whole = download(c.name);
    }
    ASSERT_FALSE(ranged.ok());
    EXPECT_EQ(ranged.error(), c.ranged_error);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error(), "ошибка записи: " + text);  // the single stream of the last try
    EXPECT_FALSE(fs::exists(game.path() / c.name));
    expect_no_temporaries();
  }
  EXPECT_EQ(sleeps.size(), 2u * 7u);
}
#endif

TEST_F(DownloadTest, TruncatedLargeFileFailsBothWaysAndLeavesNothing) {
  serve("cutbig.bin", pattern(2200000, 6));
  server->add_fault("/files/cutbig.bin", Fault::make(Fault::Kind::Truncate, 0, 10).only("GET"));
  auto r = download("cutbig.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "файл обрезан: получено 2199990 из 2200000 байт");
  EXPECT_EQ(sleeps.size(), 7u);
  EXPECT_FALSE(fs::exists(game.path() / "cutbig.bin"));
  expect_no_temporaries();
}

TEST_F(DownloadTest, NoAnnouncedLengthGivesOneStreamWithoutTotals) {
  const std::string body = serve("nolen.bin", pattern(3 * 1024 * 1024, 7));
  server->add_fault("/files/nolen.bin", Fault::make(Fault::Kind::NoLength));
  auto r = download("nolen.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), body.size());
  EXPECT_EQ(test::read_file(game.path() / "nolen.bin"), body);
  EXPECT_EQ(range_headers("/files/nolen.bin"), std::vector<std::string>{""});
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  const std::regex no_total("Загрузка \\(1/1\\): nolen\\.bin · [0-9]+\\.[0-9] МБ · [0-9]+\\.[0-9] МБ/с");
  for (auto& rec : recs) EXPECT_TRUE(std::regex_match(rec.status, no_total)) << rec.status;
  EXPECT_EQ(recs.back().status.rfind("Загрузка (1/1): nolen.bin · 3.0 МБ · ", 0), 0u) << recs.back().status;
  EXPECT_EQ(recs.back().percent, 0);
  expect_no_temporaries();
}

TEST_F(DownloadTest, EmptyBodyFailsWithOrWithoutLength) {
  serve("empty.bin", "");
  serve("empty2.bin", "");
  server->add_fault("/files/empty2.bin", Fault::make(Fault::Kind::NoLength));
  for (const char* name : {"empty.bin", "empty2.bin"}) {
    sleeps.clear();
    auto r = download(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "пустой ответ сервера");
    EXPECT_EQ(sleeps.size(), 7u);
    EXPECT_FALSE(fs::exists(game.path() / name));
  }
  expect_no_temporaries();
}

TEST_F(DownloadTest, MissingFileGivesHttp404AfterEightTriesAndKeepsTheOldFile) {
  fs::create_directories(game.path() / "BepInEx" / "plugins");
  test::write_file(game.path() / "BepInEx" / "plugins" / "gone.dll", "stale");
  auto r = download("BepInEx/plugins/gone.dll");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 404 Not Found");
  EXPECT_NE(r.error().find("HTTP 404"), std::string::npos);
  EXPECT_EQ(sleeps.size(), 7u);
  EXPECT_EQ(test::read_file(game.path() / "BepInEx" / "plugins" / "gone.dll"), "stale")
      << "a failed try leaves the old file";
  expect_no_temporaries();
}

// The code of a failed download survives the eight tries and a ranged try that
// gives way to one stream: a file the server lacks is NotOnServer, a cancel is
// Cancelled with the text CANCELLED and no further try, any other refusal Other.
TEST_F(DownloadTest, FailuresCarryTheirCode) {
  struct Case {
    const char* name;
    std::size_t size;  // 0: not served; a single stream, or four ranges
    int status;        // a status every GET is answered with; 0: none
    bool cancel;       // the player cancels once bytes arrive (they trickle)
    ErrorCode code;
    const char* error;
  };
  const Case cases[] = {
      {"not served", 0, 0, false, ErrorCode::NotOnServer, "HTTP 404 Not Found"},
      {"404 to one stream", 70000, 404, false, ErrorCode::NotOnServer, "HTTP 404 Not Found"},
      {"404 to the ranges, then to one stream", 3 * 1024 * 1024, 404, false, ErrorCode::NotOnServer,
       "HTTP 404 Not Found"},
      {"403 to one stream", 70000, 403, false, ErrorCode::Other, "HTTP 403 Forbidden"},
      {"500 to the ranges, then to one stream", 3 * 1024 * 1024, 500, false, ErrorCode::Other,
       "HTTP 500 Internal Server Error"},
      {"cancelled in one stream", 600 * 1024, 0, true, ErrorCode::Cancelled, CANCELLED.data()},
      {"cancelled in the ranges", 3 * 1024 * 1024, 0, true, ErrorCode::Cancelled, CANCELLED.data()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "codes/" + std::to_string(n++) + ".bin";
    server->clear_faults();
    std::string md5(32, '0');
    if (c.size != 0) md5 = md5_bytes(serve(rel, pattern(c.size, 11))).value();
    if (c.status != 0) server->add_fault("/files/" + rel, Fault::make(Fault::Kind::Status, c.status).only("GET"));
    if (c.cancel)
      server->add_fault("/files/" + rel, Fault::make(Fault::Kind::Trickle, 0, 64 * 1024, 40ms).only("GET"));
    client.cancel = CancelToken{};
    sleeps.clear();
    const CancelToken cancel = client.cancel;
    auto r = download_file(client, server->base_url(), game.path(), ManifestEntry{rel, md5},
                           [&](const TransferProgress& p) {
                             if (c.cancel && p.received > 0) cancel.cancel();
                           });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), c.code) << r.error();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(sleeps.size(), c.cancel ? 0u : 7u);
    if (!c.cancel) expect_no_temporaries();
  }
}

TEST_F(DownloadTest, RecoversOnALaterTryAndReplacesTheOldFile) {
  const std::string body = serve("mods/my mod+.dll", pattern(70000, 8));
  fs::create_directories(game.path() / "mods");
  test::write_file(game.path() / "mods" / "my mod+.dll", "old");
  server->add_fault("/files/mods/my mod+.dll", Fault::make(Fault::Kind::Reset, 0, 3000).only("GET").limit(2));
  auto r = download("mods/my mod+.dll");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(game.path() / "mods" / "my mod+.dll"), body);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{600ms, 1200ms}));
  EXPECT_EQ(server->requests().front().target, "/files/mods/my%20mod%2B.dll");
  expect_no_temporaries();
}

// A server that stops sending in the middle of a file: the try ends once no
// byte has come for the stall time (1 s here, a minute in the launcher), not
// after the whole-request timeout, and the next try asks only for the rest.
TEST_F(DownloadTest, AStalledTransferEndsAfterTheStallTimeAndTheNextTryResumes) {
  const std::string body = serve("RustClient_Data/level.bin", pattern(200000, 11));
  platform::HttpClientOptions options;
  options.user_agent = "KestLauncher/" + std::string(LAUNCHER_VERSION);
  options.stall_timeout = 1s;
  auto http = platform::make_http_client(options);
  ASSERT_TRUE(http.ok()) << http.error();
  client.http = std::move(*http);
  // 50000 bytes, then nothing for far longer than the stall time.
  server->add_fault("/files/RustClient_Data/level.bin",
                    Fault::make(Fault::Kind::Trickle, 0, 50000, 10s).only("GET").limit(1));
  auto r = download("RustClient_Data/level.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  // Had the try waited for the server, it would have ended well, in one piece.
  EXPECT_EQ(test::read_file(game.path() / "RustClient_Data" / "level.bin"), body);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{600ms}));
  EXPECT_EQ(range_headers("/files/RustClient_Data/level.bin"), (std::vector<std::string>{"", "bytes=50000-"}));
  expect_no_temporaries();
}

TEST_F(DownloadTest, BytesThatAreNotTheManifestsFileNeverReplaceTheOldOne) {
  struct Case {
    const char* name;
    std::size_t size;  // a single stream, or four ranges
  };
  const Case cases[] = {{"one stream", 70000}, {"four ranges", 3 * 1024 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("RustClient_Data/") + (c.size > RANGED_MIN_SIZE ? "big" : "small") + ".assets";
    serve(rel, pattern(c.size, 40));
    fs::create_directories(game.path() / "RustClient_Data");
    test::write_file(game.path() / u8path(rel), "the player's old version");
    sleeps.clear();
    auto r = download(rel, md5_bytes("what the manifest names").value());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), ErrorCode::DigestMismatch) << r.error();
    EXPECT_EQ(test::read_file(game.path() / u8path(rel)), "the player's old version");
    EXPECT_TRUE(sleeps.empty()) << "the same bytes would come again: no further try";
    expect_no_temporaries();
  }
}

#ifdef _WIN32
// Whether every entry of the file's access list came from its folder (what
// icacls shows with "(I)").
testing::AssertionResult only_inherited_entries(const fs::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &sd);
  if (got != ERROR_SUCCESS) return testing::AssertionFailure() << "GetNamedSecurityInfoW: " << got;
  testing::AssertionResult result = testing::AssertionSuccess();
  if (dacl == nullptr) result = testing::AssertionFailure() << "no access list at all";
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(dacl, i, &ace) && (static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE) == 0) {
      result = testing::AssertionFailure() << "entry " << i << " is the file's own";
      break;
    }
  }
  LocalFree(sd);
  return result;
}
#endif

// The entry as the publisher's list of files names it: length and SHA-256.
ManifestEntry listed_entry(const std::string& rel, const std::string& bytes) {
  ManifestEntry entry{rel, md5_bytes(bytes).value()};
  entry.size = bytes.size();
  entry.sha256 = text_sha256(bytes).value();
  return entry;
}

// With the list's length, no HEAD is asked; its SHA-256 decides what is placed,
// whatever the MD5 says (a twin of the file with the same MD5 is not placed).
TEST_F(DownloadTest, AListedFileComesWithoutHeadAndOnlyItsOwnBytesArePlaced) {
  struct Case {
    const char* name;
    std::size_t size;  // a single stream, or four ranges
  };
  const Case cases[] = {{"one stream", 300000}, {"four ranges", 3 * 1024 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("RustClient_Data/") + (c.size > RANGED_MIN_SIZE ? "big" : "small") + ".assets";
    const std::string path = "/files/" + rel;
    const std::string body = serve(rel, pattern(c.size, 41));
    fs::create_directories(game.path() / "RustClient_Data");
    test::write_file(game.path() / u8path(rel), "the player's old version");

    // Another file's SHA-256 under the served file's MD5: as if the mirror
    // served the twin of what was published.
    ManifestEntry twin = listed_entry(rel, body);
    twin.sha256 = text_sha256("what the publisher published").value();
    sleeps.clear();
    auto refused = download_file(client, server->base_url(), game.path(), twin, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), ErrorCode::DigestMismatch) << refused.error();
    EXPECT_TRUE(refused.error().starts_with("SHA-256 не совпал со списком файлов: ")) << refused.error();
    EXPECT_EQ(test::read_file(game.path() / u8path(rel)), "the player's old version");
    EXPECT_TRUE(sleeps.empty()) << "the same bytes would come again: no further try";
    expect_no_temporaries();

    auto placed = download_file(client, server->base_url(), game.path(), listed_entry(rel, body), {});
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_TRUE(test::HoldsBytes(game.path() / u8path(rel), body));
    EXPECT_EQ(server->count("HEAD", path), 0);
    expect_no_temporaries();
  }
}

// A server that sends more than the listed length, or announces another one,
// is not sending the listed file: it is read no further, and not asked again.
TEST_F(DownloadTest, AStreamIsNeverReadPastItsListedLength) {
  const std::string rel = "RustClient_Data/level.bin";
  const std::string listed = pattern(100000, 12);
  serve(rel, listed + pattern(32 * 1024 * 1024, 13));
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string error;
  };
  const Case cases[] = {
      {"another length announced", std::nullopt, "сервер отдаёт 33654432 байт вместо 100000 из списка файлов"},
      {"no length announced", Fault::make(Fault::Kind::NoLength).only("GET"), "файл длиннее 100000 байт"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clear_faults();
    if (c.fault) server->add_fault("/files/" + rel, *c.fault);
    const std::uint64_t sent_before = server->body_bytes_sent();
    sleeps.clear();
    auto r = download_file(client, server->base_url(), game.path(), listed_entry(rel, listed), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), ErrorCode::DigestMismatch);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_LT(server->body_bytes_sent() - sent_before, 16u * 1024 * 1024) << "read on past the listed length";
    EXPECT_FALSE(fs::exists(game.path() / u8path(rel)));
    expect_no_temporaries();
  }
}

// Bytes kept of a listed file are completed with a plain Range (no validator
// names the listed version); when they turn out to be of another version, the
// file comes again whole, and only the listed bytes are placed.
TEST_F(DownloadTest, KeptBytesOfAListedFileAreCompletedOrFetchedAgainWhenTheyAreOfAnotherVersion) {
  const std::string v1 = pattern(1000000, 14);
  const std::string v2 = pattern(1000000, 15);
  struct Case {
    const char* name;
    bool version_changes;  // between the cut try and the next one
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"the same version", false, {"", "bytes=300000-"}},
      {"another version", true, {"", "", "bytes=300000-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("BepInEx/plugins/") + (c.version_changes ? "Changed" : "Same") + ".dll";
    const std::string path = "/files/" + rel;
    serve(rel, c.version_changes ? v1 : v2);
    // 300 000 bytes of the announced million, then the connection closes.
    server->add_fault(path, Fault::make(Fault::Kind::Truncate, 0, 700000).only("GET").limit(1));
    client.sleep = [&](std::chrono::milliseconds) { serve(rel, v2); };
    auto r = download_file(client, server->base_url(), game.path(), listed_entry(rel, v2), {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(test::HoldsBytes(game.path() / u8path(rel), v2));
    EXPECT_EQ(range_headers(path), c.ranges);
    for (const auto& request : server->requests()) EXPECT_EQ(request.headers.count("if-range"), 0u);
    EXPECT_EQ(server->count("HEAD", path), 0);
    expect_no_temporaries();
  }
}

// The elevated run's placement: the file is copied beside its destination and
// checked there, so what the player can still write (the temporary folder) no
// longer matters once it is checked. The test swaps the temporary at that very
// moment: the checked bytes are placed all the same, once, through a rename in
// the destination's folder.
// Also in a folder whose path is over 260 characters long: the staged copy is
// made there (through the opened folder) under its short name.
TEST_F(DownloadTest, AFileStagedBesideItsDestinationIsPlacedAsCheckedWhateverHappensToTheTemporary) {
  struct Case {
    const char* name;
    std::size_t size;  // a single stream, or four ranges
    bool listed;
    std::string folder = "BepInEx/plugins";
  };
  std::string long_folder = "BepInEx/plugins";
  for (const fs::path& name : test::long_folder({})) long_folder += "/" + path_utf8(name);
  const Case cases[] = {{"one stream, MD5", 70000, false},
                        {"one stream, listed", 70000, true},
                        {"four ranges, listed", 3 * 1024 * 1024, true},
                        {"one stream, in a long folder", 70000, true, long_folder},
                        {"four ranges, in a long folder", 3 * 1024 * 1024, false, long_folder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.folder + "/" + (c.size > RANGED_MIN_SIZE ? "Big" : "Small") +
                            (c.listed ? "Listed" : "") + ".dll";
    const std::string body = serve(rel, pattern(c.size, 16));
    const fs::path destination = game.path() / u8path(rel);
    fs::create_directories(platform::for_file_calls(destination.parent_path()));
    test::write_file(destination, "the old plugin");
    client.destination_folder = open_destination_folder;
    std::vector<std::pair<fs::path, fs::path>> seen;
    client.before_placing = [&](const fs::path& temporary, const fs::path& checked) {
      seen.emplace_back(temporary, checked);
      // The player's program puts its own bytes where the download was.
      test::write_file(temporary, "a planted plugin");
      EXPECT_TRUE(shared_bytes(checked) == body) << "the staged file holds other bytes";
    };
    ManifestEntry entry = c.listed ? listed_entry(rel, body) : ManifestEntry{rel, md5_bytes(body).value()};
    auto r = download_file(client, server->base_url(), game.path(), entry, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(test::HoldsBytes(destination, body));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second.parent_path(), destination.parent_path());
    EXPECT_TRUE(path_utf8(seen[0].second.filename()).ends_with(".kestmove"));
    EXPECT_FALSE(fs::exists(platform::for_file_calls(seen[0].second))) << "the staged file became the destination";
    EXPECT_EQ(seen[0].first.parent_path(), download_temp_folder());
    fs::remove(seen[0].first);  // the planted file, not ours
    expect_no_temporaries();
    // Nothing else beside the destination.
    auto beside = platform::list_folder(destination.parent_path());
    ASSERT_TRUE(beside.ok()) << beside.error();
    EXPECT_EQ(*beside, std::vector<fs::path>{destination});
#ifndef _WIN32
    // A new file of this folder, with no more rights than any file made here.
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "writable by others";
#else
    // Its security descriptor read back: every entry is one the folder passed on.
    // (Wine gives every new file an access list of its own instead of its
    // folder's entries, whatever made it: the check holds on Windows only.)
    if (!test::running_under_wine()) {
      EXPECT_TRUE(only_inherited_entries(destination));
    }
#endif
    ASSERT_TRUE(platform::remove_tree(game.path() / "BepInEx").ok());
  }

  // A file that is not the published one is refused in its staged copy, which goes too.
  const std::string rel = "BepInEx/plugins/Wrong.dll";
  serve(rel, pattern(5000, 17));
  client.before_placing = {};
  auto refused = download_file(client, server->base_url(), game.path(), ManifestEntry{rel, md5_bytes("x").value()}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), ErrorCode::DigestMismatch);
  EXPECT_TRUE(fs::is_empty(game.path() / "BepInEx" / "plugins"));
  expect_no_temporaries();
}

// What a killed run staged beside the files it was placing goes once it is old
// enough to belong to no running launcher; nothing else does, and no link is
// followed. Also in a folder whose path is over 260 characters long.
TEST_F(DownloadTest, StaleStagedFilesInAFolderGoByAgeAndNameOnly) {
  for (const fs::path& folder : {game.path() / "BepInEx" / "plugins", test::long_folder(game.path() / "BepInEx")}) {
    SCOPED_TRACE(path_utf8(folder));
    fs::create_directories(platform::for_file_calls(folder));
    const auto now = fs::file_time_type::clock::now();
    const auto put = [&](const std::string& name, std::chrono::minutes age) {
      test::write_file(folder / name, name);
      fs::last_write_time(platform::for_file_calls(folder / name), now - age);
    };
    put("0123456789abcdef0123456789abcdef.kestmove", 61min);  // a killed run's
    put("Mod.dll.kestmove", 120min);                          // a killed copy across volumes
    put("fedcba9876543210fedcba9876543210.kestmove", 5min);   // a running launcher's
    put("Mod.dll", 600min);
    put("notes.kestmove.txt", 600min);
#ifndef _WIN32
    const fs::path outside = tmp.path() / "outside.kestmove";
    test::write_file(outside, "not in the game folder");
    fs::last_write_time(outside, now - 600min);
    fs::create_symlink(outside, folder / "link.kestmove");
#endif
    remove_stale_staged_files(folder, now);
    auto held = platform::list_folder(folder);
    ASSERT_TRUE(held.ok()) << held.error();
    std::vector<std::string> left;
    for (const fs::path& p : *held) left.push_back(path_utf8(p.filename()));
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"Mod.dll", "fedcba9876543210fedcba9876543210.kestmove", "notes.kestmove.txt"};
#ifndef _WIN32
    expected.insert(expected.begin() + 1, "link.kestmove");
    EXPECT_TRUE(fs::exists(outside));
#endif
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

TEST_F(DownloadTest, UndeletableDestinationFailsWithReplaceMessage) {
  serve("locked.dll", pattern(1000, 9));
  // A folder with content stands where the file should go: it cannot be deleted.
  fs::create_directories(game.path() / "locked.dll" / "inner");
  test::write_file(game.path() / "locked.dll" / "inner" / "x", "x");
  auto r = download("locked.dll");
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Не удалось заменить " + path_utf8(game.path() / "locked.dll") + ": ";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), prefix.size());
  expect_no_temporaries();
}

// Another program holds the old file (a scanner, a backup, the game): the
// checked download is put in place again after short pauses, never fetched
// again, and the old file is there until it is replaced. The hold ends during
// the second pause. On POSIX, where nothing holds a file, a folder its owner
// made read-only for that moment stands in for it (run as an unprivileged user).
std::vector<std::chrono::milliseconds> held_placement(const fs::path& game, const std::string& base,
                                                      const std::function<void()>& hold,
                                                      const std::function<void()>& release, bool through_folder) {
  auto c = build_content_client(LAUNCHER_VERSION);
  EXPECT_TRUE(c.ok());
  ContentClient client = *c;
  if (through_folder) client.destination_folder = open_destination_folder;
  std::vector<std::chrono::milliseconds> pauses;
  client.sleep = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    if (pauses.size() == 2) release();
  };
  test::write_file(game / "held.dll", "the old file");
  hold();
  const std::string body = pattern(3000, 4);
  auto r = download_file(client, base, game, ManifestEntry{"held.dll", md5_bytes(body).value()}, {});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_EQ(test::read_file(game / "held.dll"), body);
  return pauses;
}

#ifndef _WIN32
const bool kHeldChild = test::register_unprivileged_case("HeldPlacement", [] {
  const fs::path game = u8path(std::getenv("KEST_HELD_GAME"));
  const auto pauses = held_placement(
      game, std::getenv("KEST_HELD_BASE"),
      [&] { fs::permissions(game, fs::perms::owner_read | fs::perms::owner_exec); },
      [&] { fs::permissions(game, fs::perms::owner_all); }, false);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{PLACE_RETRY_PAUSES[0], PLACE_RETRY_PAUSES[1]}));
});
#endif

TEST_F(DownloadTest, AHeldFileIsPlacedAgainAfterPausesAndNotFetchedAgain) {
  serve("held.dll", pattern(3000, 4));
#ifdef _WIN32
  // Moved by path, and renamed through the opened folder as the elevated run does.
  for (const bool through_folder : {false, true}) {
    SCOPED_TRACE(through_folder ? "through the opened folder" : "by path");
    HANDLE held = INVALID_HANDLE_VALUE;
    const fs::path file = game.path() / "held.dll";
    const auto pauses = held_placement(
        game.path(), server->base_url(),
        [&] {
          // Open as a scanner does, without letting anyone delete or rename it.
          held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
          ASSERT_NE(held, INVALID_HANDLE_VALUE);
        },
        [&] { CloseHandle(held); }, through_folder);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{PLACE_RETRY_PAUSES[0], PLACE_RETRY_PAUSES[1]}));
    EXPECT_EQ(files_in(game.path()), std::vector<std::string>{"held.dll"});
  }
  EXPECT_EQ(server->count("GET", "/files/held.dll"), 2) << "the checked file was fetched again";
#else
  if (!platform::process_is_elevated()) GTEST_SKIP() << "needs root to run the case as another user";
  const fs::path folder = tmp.path() / "game";
  fs::create_directories(folder);
  fs::permissions(tmp.path(), fs::perms::all);
  if (::chown(folder.c_str(), 65534, 65534) != 0) FAIL() << "chown: " << std::strerror(errno);
  bool passed = false;
  const std::string out = test::run_unprivileged_case(
      "HeldPlacement", {{"KEST_HELD_GAME", path_utf8(folder)}, {"KEST_HELD_BASE", server->base_url()},
                        {"TMPDIR", path_utf8(tmp.path())}},
      passed, tmp.path());
  EXPECT_TRUE(passed) << out;
  EXPECT_EQ(server->count("GET", "/files/held.dll"), 1) << "the checked file was fetched again";
#endif
}

// A game file the player (or an old installer) marked read-only is replaced like
// any other: the new file takes its place, without a UAC prompt and without the
// old one deleted first, moved by path or renamed through the destination's
// opened folder (the elevated run). (Windows refuses to rename over a read-only
// file; a POSIX rename does not look at the file's own permissions.)
TEST_F(DownloadTest, AReadOnlyOldFileIsReplaced) {
  const std::string body = serve("RustClient_Data/Managed/Assembly.dll", pattern(5000, 6));
  const fs::path file = game.path() / "RustClient_Data" / "Managed" / "Assembly.dll";
  for (const bool through_folder : {false, true}) {
    SCOPED_TRACE(through_folder ? "through the opened folder" : "by path");
    fs::create_directories(file.parent_path());
    fs::remove(file);
    test::write_file(file, "the old, read-only file");
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#ifdef _WIN32
    ASSERT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
#endif
    client.destination_folder = through_folder ? open_destination_folder : decltype(client.destination_folder)();
    const int gets = server->count("GET", "/files/RustClient_Data/Managed/Assembly.dll");
    auto r = download("RustClient_Data/Managed/Assembly.dll");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(file), body);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(server->count("GET", "/files/RustClient_Data/Managed/Assembly.dll"), gets + 1);
    EXPECT_EQ(files_in(file.parent_path()), std::vector<std::string>{"Assembly.dll"});
    expect_no_temporaries();
  }
}

TEST_F(DownloadTest, ParentThatIsAFileFailsWithCreateMessage) {
  serve("sub/x.dll", "x");
  test::write_file(game.path() / "sub", "a file, not a folder");
  auto r = download("sub/x.dll");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Не удалось создать " + path_utf8(game.path() / "sub"), 0), 0u) << r.error();
  EXPECT_EQ(sleeps.size(), 7u);
  expect_no_temporaries();
}

TEST_F(DownloadTest, TemporaryFolderThatCannotBeCreatedFailsTheTry) {
  serve("t.dll", "abc");
  test::write_file(tmp.path() / "KestLauncher", "occupied by a file");
  auto r = download("t.dll");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Не удалось создать " + path_utf8(tmp.path() / "KestLauncher") + ": ", 0), 0u)
      << r.error();
  EXPECT_FALSE(fs::exists(game.path() / "t.dll"));
}

TEST_F(DownloadTest, TemporaryNamesCarryTheFileNameAndAFreshUuid) {
  auto a = temp_download_path(game.path() / "a b.dll");
  auto b = temp_download_path(game.path() / "a b.dll");
  auto c = temp_download_path(fs::path());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  const std::regex name("a b\\.dll_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.kestpart");
  EXPECT_TRUE(std::regex_match(path_utf8(a->filename()), name)) << path_utf8(a->filename());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), tmp.path() / "KestLauncher");
  EXPECT_EQ(path_utf8(c->filename()).rfind("download_", 0), 0u);
}

// What interrupted runs left in the temporary folder goes by its age: a file
// another launcher is writing is always fresh.
TEST_F(DownloadTest, StaleTemporariesGoByAgeAndNameOnly) {
  const fs::path temp = download_temp_folder();
  fs::create_directories(temp / "Old.kestpart");  // a folder: never touched
  const auto now = fs::file_time_type::clock::now();
  using std::chrono::minutes;
  struct Case {
    std::string name;
    minutes age;
    bool removed;
  };
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {uuid + ".0.part", minutes(61), true},
      {uuid + ".3.part", minutes(24 * 60), true},
      {"RustClient.exe_" + uuid + ".kestpart", minutes(90), true},
      {"download_" + uuid + ".kestpart", minutes(61), true},
      {uuid + ".1.part", minutes(59), false},              // written within the hour
      {"Игра.dll_" + uuid + ".kestpart", minutes(0), false},
      {"late.dll_" + uuid + ".kestpart", minutes(-30), false},  // a clock that went back
      {uuid + ".4.part", minutes(120), false},              // not a part index
      // Upper-case digits are not ours (and a name of its own: Windows names
      // ignore letter case).
      {"FEDCBA9876543210FEDCBA9876543210.0.part", minutes(120), false},
      {"notes.part", minutes(120), false},
      {"notes.txt", minutes(120), false},
  };
  for (const Case& c : cases) {
    test::write_file(temp / u8path(c.name), "x");
    fs::last_write_time(temp / u8path(c.name), now - c.age);
  }
  // A part another launcher is writing right now: open, and fresh by its writes.
  const fs::path writing = temp / u8path(uuid + ".2.part");
  auto open = platform::OutputFile::create(writing);
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_TRUE(open->write_all("partial", 7).ok());

  remove_stale_temporaries(now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(temp / u8path(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::is_directory(temp / "Old.kestpart"));
  ASSERT_TRUE(open->write_all("more", 4).ok());
  open->close();
  EXPECT_EQ(test::read_file(writing), "partialmore");

  // No temporary folder at all: nothing to do, nothing created.
  fs::remove_all(temp);
  remove_stale_temporaries(now);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(DownloadTest, ReplaceFileMovesAndReportsFailures) {
  fs::create_directories(download_temp_folder());
  const fs::path t = download_temp_folder() / "t.kestpart";
  test::write_file(t, "new");
  test::write_file(game.path() / "d.bin", "old");
  ASSERT_TRUE(replace_file(t, game.path() / "d.bin").ok());
  EXPECT_EQ(test::read_file(game.path() / "d.bin"), "new");
  EXPECT_FALSE(fs::exists(t));

  auto missing = replace_file(download_temp_folder() / "none.kestpart", game.path() / "e.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Не удалось записать " + path_utf8(game.path() / "e.bin") + ": ", 0), 0u)
      << missing.error();
  EXPECT_FALSE(fs::exists(game.path() / "e.bin"));
}

TEST_F(DownloadTest, CopyFallbackWhenTheTemporaryFolderIsOnAnotherVolume) {
  // /dev/shm is a separate file system on Linux (reached through Wine's Z: drive).
#ifdef _WIN32
  const fs::path shm = "Z:/dev/shm";
#else
  const fs::path shm = "/dev/shm";
#endif
  std::error_code ec;
  if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "no second volume available";
  const fs::path probe_dir = shm / ("kest-download-test-" + platform::random_uuid_hex());
  fs::create_directories(probe_dir, ec);
  if (ec) GTEST_SKIP() << "cannot write to " << shm;
  test::write_file(probe_dir / "probe", "p");
  // A rename that may not copy (the standard library's may, on Windows).
  if (platform::rename_file(probe_dir / "probe", game.path() / "probe")) {
    fs::remove_all(probe_dir, ec);
    GTEST_SKIP() << "a move between these folders succeeds here: there is nothing to fall back from";
  }
  ScopedEnv other_tmp("TMPDIR", path_utf8(probe_dir));
  ScopedEnv other_tmp_win("TMP", path_utf8(probe_dir));
  const std::string body = serve("far.bin", pattern(2500000, 10));
  serve("near.bin", pattern(1000, 11));
  auto r = download("far.bin");
  auto r2 = download("near.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(test::read_file(game.path() / "far.bin"), body);
  EXPECT_EQ(test::read_file(game.path() / "near.bin"), pattern(1000, 11));
  EXPECT_EQ(files_in(probe_dir / "KestLauncher"), std::vector<std::string>{});
  // Nothing but the files themselves in the game folder: the siblings they
  // came through are gone.
  EXPECT_EQ(files_in(game.path()), (std::vector<std::string>{"far.bin", "near.bin"}));
  fs::remove_all(probe_dir, ec);
}

TEST_F(DownloadTest, ProgressOfARangedDownloadGrowsToTheTotal) {
  const std::string body = serve("slow.bin", pattern(2 * 1024 * 1024 + 4096, 12));
  // Parts trickle so that several polls see the counter move.
  server->add_fault("/files/slow.bin", Fault::make(Fault::Kind::Trickle, 0, 64 * 1024, 40ms).only("GET"));
  meter->files_total = 4;
  meter->files_done = 1;
  meter->bytes_before = 1000;
  auto r = download("slow.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  auto recs = records();
  ASSERT_GE(recs.size(), 3u);
  std::uint64_t last = 0;
  for (auto& rec : recs) {
    EXPECT_GE(rec.bytes_done, last);
    last = rec.bytes_done;
    EXPECT_GE(rec.percent, 25);
    EXPECT_LE(rec.percent, 50);
  }
  EXPECT_EQ(recs.back().bytes_done, 1000 + body.size());
  EXPECT_EQ(recs.back().percent, 50);
  EXPECT_EQ(recs.back().status.rfind("Загрузка (2/4): slow.bin · 2.0/2.0 МБ · ", 0), 0u) << recs.back().status;
}

// ---- delta downloads and resumed tries, through download_file ------------------

// Sees every request before it is sent.
class SpyHttp final : public platform::HttpClient {
 public:
  SpyHttp(std::shared_ptr<platform::HttpClient> inner, std::function<void(const platform::HttpRequest&)> spy)
      : inner_(std::move(inner)), spy_(std::move(spy)) {}
  Result<std::unique_ptr<platform::HttpResponse>> send(const platform::HttpRequest& request) override {
    spy_(request);
    return inner_->send(request);
  }

 private:
  std::shared_ptr<platform::HttpClient> inner_;
  std::function<void(const platform::HttpRequest&)> spy_;
};

std::string header_of(const platform::HttpRequest& request, const std::string& name) {
  for (const auto& [n, v] : request.headers)
    if (n == name) return v;
  return "";
}

class DeltaAndResumeTest : public DownloadTest {
 protected:
  TempDir blocks;  // what the server serves under /blocks/
  // The old version of a 3 MiB file, and the new one: 1 KiB inserted near the
  // start and three scattered blocks changed.
  std::string old_file = pattern(3 * 1024 * 1024 + 1000, 21);
  std::string new_file = [this] {
    std::string s = old_file;
    s.insert(3000, pattern(1024, 22));
    for (std::size_t at : {std::size_t{700000}, std::size_t{1500000}, std::size_t{2600000}}) s[at] ^= 0x42;
    return s;
  }();

  void SetUp() override {
    DownloadTest::SetUp();
    server->set_blocks_folder(blocks.path());
  }

  static std::string index_of(const std::string& bytes) {
    MemorySource source(bytes);
    auto index = build_block_index(source);
    EXPECT_TRUE(index.ok());
    return encode_block_index(*index);
  }

  void publish_index(const std::string& rel, const std::string& index) {
    fs::create_directories((blocks.path() / u8path(rel)).parent_path());
    test::write_file(blocks.path() / u8path(rel), index);
  }

  void place_old(const std::string& rel, const std::string& bytes) {
    fs::create_directories((game.path() / u8path(rel)).parent_path());
    test::write_file(game.path() / u8path(rel), bytes);
  }

  Result<std::uint64_t> download_checked(const std::string& rel, const std::string& content) {
    meter->begin_file(rel);
    return download_file(client, server->base_url(), game.path(), ManifestEntry{rel, *md5_bytes(content)},
                         meter->callback());
  }

  // The GETs of the file, in the order they were made: their Range headers.
  std::vector<std::string> gets_in_order(const std::string& path) {
    std::vector<std::string> out;
    for (auto& r : server->requests())
      if (r.method == "GET" && r.path == path) out.push_back(r.headers.count("range") ? r.headers["range"] : "");
    return out;
  }
};

TEST_F(DeltaAndResumeTest, AnOldVersionGetsOnlyTheChangedBlocksAndTheSameRecords) {
  const std::string rel = "RustClient_Data/shared assets.assets";
  serve(rel, new_file);
  publish_index(rel, index_of(new_file));
  place_old(rel, old_file);
  meter->files_total = 2;
  auto r = download_checked(rel, new_file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), new_file.size());
  EXPECT_EQ(test::read_file(game.path() / u8path(rel)), new_file);
  EXPECT_EQ(server->count("GET", "/blocks/" + rel), 1);
  const auto gets = gets_in_order("/files/" + rel);
  ASSERT_EQ(gets.size(), 4u);  // the block with the insertion and the three changed ones
  for (const auto& g : gets) {
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(g.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2) << g;
    EXPECT_EQ(last - first + 1, 4096u) << g;
  }
  EXPECT_TRUE(sleeps.empty());
  expect_no_temporaries();
  // The records of a download, the megabytes counting the new file as it is built.
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().bytes_done, new_file.size());
  EXPECT_EQ(recs.back().status.rfind("Загрузка (1/2): " + rel + " · 3.0/3.0 МБ · ", 0), 0u) << recs.back().status;
}

TEST_F(DeltaAndResumeTest, AFailedDeltaGoesOnWithTheWholeFileInTheSameTry) {
  // An index of a file of the same length that steers a block of the old file
  // into the new one: the assembled file's MD5 cannot match.
  std::string steered = new_file;
  steered.replace(200 * 4096, 4096, old_file.substr(0, 4096));
  struct Case {
    const char* name;
    std::string local;
    std::optional<std::string> index;
    std::optional<Fault> fault;
  };
  const std::string good = index_of(new_file);
  const std::vector<Case> cases = {
      {"no index", old_file, std::nullopt, std::nullopt},
      {"truncated index", old_file, good.substr(0, good.size() / 2), std::nullopt},
      {"index for another length", old_file, index_of(new_file + "more"), std::nullopt},
      {"every block changed", pattern(old_file.size(), 23), good, std::nullopt},
      {"server ignores ranges", old_file, good, Fault::make(Fault::Kind::IgnoreRange)},
      {"digest mismatch after assembly", old_file, index_of(steered), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "d" + std::to_string(n++) + ".assets";
    serve(rel, new_file);
    if (c.index) publish_index(rel, *c.index);
    if (c.fault) server->add_fault("/files/" + rel, *c.fault);
    place_old(rel, c.local);
    // Until the whole file is asked for, the old version is what the game folder holds.
    std::optional<std::string> before_whole;
    const auto [first, last] = range_of_part(new_file.size(), 0);
    const std::string first_part = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    auto inner = client.http;
    client.http = std::make_shared<SpyHttp>(inner, [&](const platform::HttpRequest& request) {
      if (!before_whole && header_of(request, "Range") == first_part)
        before_whole = test::read_file(game.path() / u8path(rel));
    });
    auto r = download_checked(rel, new_file);
    client.http = inner;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(game.path() / u8path(rel)), new_file);
    ASSERT_TRUE(before_whole.has_value());
    EXPECT_EQ(*before_whole, c.local);
    EXPECT_TRUE(sleeps.empty());
    expect_no_temporaries();
  }
}

// Counts the body bytes read of each answer to a GET of a game file (not its
// index) that is not 206, by the Range it answered ("" for none).
class UnrangedReads final : public platform::HttpClient {
 public:
  explicit UnrangedReads(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
  // Range header, bytes read of the answer; in the order the requests were made.
  std::vector<std::pair<std::string, std::uint64_t>> reads() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& [range, bytes] : reads_) out.emplace_back(range, bytes->load());
    return out;
  }
  Result<std::unique_ptr<platform::HttpResponse>> send(const platform::HttpRequest& request) override {
    auto r = inner_->send(request);
    if (!r || request.method != platform::HttpMethod::Get || request.url.find("/files/") == std::string::npos) return r;
    auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    {
      std::lock_guard lock(mutex_);
      reads_.emplace_back(header_of(request, "Range"), bytes);
    }
    return std::unique_ptr<platform::HttpResponse>(std::make_unique<Counted>(std::move(*r), bytes));
  }

 private:
  class Counted final : public platform::HttpResponse {
   public:
    Counted(std::unique_ptr<platform::HttpResponse> inner, std::shared_ptr<std::atomic<std::uint64_t>> bytes)
        : inner_(std::move(inner)), bytes_(std::move(bytes)) {}
    int status() const override { return inner_->status(); }
    std::optional<std::uint64_t> content_length() const override { return inner_->content_length(); }
    std::optional<std::string> header(std::string_view name) const override { return inner_->header(name); }
    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
      auto n = inner_->read(buffer, capacity);
      if (n && status() != 206) *bytes_ += *n;
      return n;
    }
    Status read_each(std::size_t max_chunk, const BodySink& sink) override {
      return inner_->read_each(max_chunk, [&](const char* data, std::size_t size) {
        if (status() != 206) *bytes_ += size;
        return sink(data, size);
      });
    }

   private:
    std::unique_ptr<platform::HttpResponse> inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
  };
  std::shared_ptr<platform::HttpClient> inner_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<std::uint64_t>>>> reads_;
};

// A server that answers no range at all (several or one: the whole file each
// time): the delta asks once for several, then for single ranges, reads none
// of those answers, and the same try goes on as without a delta: the four
// parts, then one stream that takes the whole file.
TEST_F(DeltaAndResumeTest, WhenSingleRangesAreRefusedTooTheWholeFileComes) {
  std::string fresh = old_file;
  for (std::size_t b = 0; b < 60; ++b) fresh[b * 4 * 4096 + 9] ^= 1;
  const std::string rel = "edge.assets";
  serve(rel, fresh);
  publish_index(rel, index_of(fresh));
  place_old(rel, old_file);
  server->add_fault("/files/" + rel, Fault::make(Fault::Kind::IgnoreRange));
  auto counting = std::make_shared<UnrangedReads>(client.http);
  client.http = counting;
  auto r = download_checked(rel, fresh);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(game.path() / u8path(rel)), fresh);
  std::set<std::string> parts;
  for (int i = 0; i < RANGE_PARTS; ++i) {
    const auto [first, last] = range_of_part(fresh.size(), i);
    parts.insert("bytes=" + std::to_string(first) + "-" + std::to_string(last));
  }
  const auto reads = counting->reads();
  ASSERT_GE(reads.size(), 2u + RANGE_PARTS + 1);
  EXPECT_NE(reads.front().first.find(','), std::string::npos) << "first: one request for several ranges";
  EXPECT_EQ(reads.back().first, "") << "last: the whole file";
  EXPECT_EQ(reads.back().second, fresh.size());
  std::size_t singles = 0, part_gets = 0;
  for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
    const auto& [range, bytes] = reads[i];
    if (parts.count(range)) {
      ++part_gets;
      continue;
    }
    EXPECT_EQ(bytes, 0u) << range << ": a refused answer to the delta is not read";
    if (i > 0) {
      EXPECT_EQ(range.find(','), std::string::npos) << range;
      ++singles;
    }
  }
  EXPECT_GE(singles, 1u);
  EXPECT_LE(singles, DELTA_SINGLE_STREAMS);
  EXPECT_EQ(part_gets, static_cast<std::size_t>(RANGE_PARTS));
  EXPECT_TRUE(sleeps.empty()) << "all in the same try";
  expect_no_temporaries();
}

TEST_F(DeltaAndResumeTest, AnUnindexedOrSmallOldFileIsDownloadedAsBefore) {
  // Old versions under 1 MiB, and new ones under 1 MiB, never ask for an index.
  serve("small-old.assets", new_file);
  publish_index("small-old.assets", index_of(new_file));
  place_old("small-old.assets", old_file.substr(0, 1024 * 1024 - 1));
  ASSERT_TRUE(download_checked("small-old.assets", new_file).ok());
  serve("small-new.dll", new_file.substr(0, 1024 * 1024 - 1));
  place_old("small-new.dll", old_file);
  ASSERT_TRUE(download_checked("small-new.dll", new_file.substr(0, 1024 * 1024 - 1)).ok());
  EXPECT_EQ(server->count("GET", "/blocks/small-old.assets"), 0);
  EXPECT_EQ(server->count("GET", "/blocks/small-new.dll"), 0);
  EXPECT_EQ(test::read_file(game.path() / "small-old.assets"), new_file);
}

TEST_F(DeltaAndResumeTest, ABrokenStreamIsCompletedByTheNextTry) {
  const std::string body = serve("one.dll", pattern(1500000, 24));
  server->add_fault("/files/one.dll", Fault::make(Fault::Kind::Truncate, 0, 400000).only("GET").limit(1));
  std::uint64_t sent_before_second = 0;
  client.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    sent_before_second = server->body_bytes_sent();
  };
  auto r = download("one.dll");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(game.path() / "one.dll"), body);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{600ms});
  EXPECT_EQ(gets_in_order("/files/one.dll"), (std::vector<std::string>{"", "bytes=1100000-"}));
  // The second try named the version the first one saw.
  const auto last = server->requests().back();
  EXPECT_EQ(last.headers.at("if-range").front(), '"');
  EXPECT_EQ(server->body_bytes_sent() - sent_before_second, 400000u);
  expect_no_temporaries();
}

TEST_F(DeltaAndResumeTest, ANewVersionOrNoValidatorStartsOver) {
  struct Case {
    const char* name;
    bool validators;
    bool change;  // the file is republished between the tries
  };
  const Case cases[] = {{"validator changed", true, true}, {"no validator", false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "v" + std::to_string(n++) + ".dll";
    serve(rel, pattern(1500000, 25));
    const std::string fresh = pattern(1500000, 26);
    server->set_validators(c.validators);
    server->add_fault("/files/" + rel, Fault::make(Fault::Kind::Truncate, 0, 400000).only("GET").limit(1));
    client.sleep = [&](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (c.change) {
        serve(rel, fresh);
        fs::last_write_time(served.path() / rel, fs::last_write_time(served.path() / rel) + 5s);
      }
    };
    // The manifest names the version that is served when the download ends.
    auto r = download(rel, md5_bytes(c.change ? fresh : pattern(1500000, 25)).value());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(game.path() / rel), c.change ? fresh : pattern(1500000, 25));
    EXPECT_EQ(gets_in_order("/files/" + rel), (std::vector<std::string>{"", ""}));
    expect_no_temporaries();
    sleeps.clear();
  }
}

// A cancelled run keeps what came of the file; the next run (a new download of
// the same version) asks only for the rest, naming that version, one stream or
// four ranges alike. A version published meanwhile starts over.
TEST_F(DeltaAndResumeTest, ACancelledDownloadKeepsItsBytesForTheNextRun) {
  struct Case {
    const char* name;
    std::size_t size;
    bool ranged;
    bool republished;  // a new version between the runs
  };
  const Case cases[] = {
      {"one stream", 1500000, false, false},
      {"four ranges", 3 * 1024 * 1024, true, false},
      {"one stream, new version meanwhile", 1500000, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "RustClient_Data/kept" + std::to_string(n++) + ".bin";
    const std::string body = serve(rel, pattern(c.size, 30 + n));
    server->add_fault("/files/" + rel, Fault::make(Fault::Kind::Trickle, 0, 16 * 1024, 5ms).only("GET"));
    // The first run: cancelled once 300 000 bytes have come.
    client.cancel = CancelToken();
    const CancelToken first_run = client.cancel;
    auto cancelled = download_file(client, server->base_url(), game.path(), ManifestEntry{rel, *md5_bytes(body)},
                                   [&](const TransferProgress& p) {
                                     if (p.received >= 300000) first_run.cancel();
                                   });
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), CANCELLED);
    EXPECT_FALSE(fs::exists(game.path() / u8path(rel))) << "nothing half-made in place";
    std::uint64_t kept = 0;
    const auto left = files_in(download_temp_folder());
    ASSERT_FALSE(left.empty()) << "the bytes that came stay";
    for (const auto& f : left) kept += fs::file_size(download_temp_folder() / u8path(f));
    EXPECT_GE(kept, 300000u);
    EXPECT_LT(kept, c.size);
    EXPECT_EQ(left.size(), c.ranged ? 4u : 1u);

    // The server notices the closed connections after a chunk or so.
    for (std::uint64_t sent = ~0ull; sent != server->body_bytes_sent();) {
      sent = server->body_bytes_sent();
      std::this_thread::sleep_for(100ms);
    }
    server->clear_faults();
    std::string served_now = body;
    if (c.republished) {
      served_now = serve(rel, pattern(c.size, 60 + n));
      fs::last_write_time(served.path() / u8path(rel), fs::last_write_time(served.path() / u8path(rel)) + 5s);
    }
    // The next run.
    client.cancel = CancelToken();
    const auto before = server->requests().size();
    const std::uint64_t sent_before = server->body_bytes_sent();
    auto r = download_file(client, server->base_url(), game.path(), ManifestEntry{rel, *md5_bytes(served_now)},
                           [](const TransferProgress&) {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(game.path() / u8path(rel)), served_now);
    std::vector<std::string> asked;
    int naming_the_version = 0;
    const auto requests = server->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      auto req = requests[i];
      if (req.method != "GET" || req.path != "/files/" + rel) continue;
      asked.push_back(req.headers.count("range") ? req.headers["range"] : "");
      naming_the_version += req.headers.count("if-range") ? 1 : 0;
    }
    if (c.republished) {
      EXPECT_EQ(asked, std::vector<std::string>{""}) << "another version is fetched whole";
      EXPECT_EQ(naming_the_version, 0);
      EXPECT_EQ(server->body_bytes_sent() - sent_before, c.size);
    } else {
      EXPECT_EQ(naming_the_version, static_cast<int>(asked.size()));
      EXPECT_EQ(server->body_bytes_sent() - sent_before, c.size - kept) << "only the rest came";
      if (!c.ranged) EXPECT_EQ(asked, std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
      else EXPECT_EQ(asked.size(), 4u);
    }
    if (c.republished) {
      // The bytes of the old version are never used again; the sweep of an
      // hour-old temporary takes them.
      EXPECT_EQ(files_in(download_temp_folder()), left);
      remove_stale_temporaries(fs::file_time_type::clock::now() + STALE_TEMPORARY_AGE + 1min);
    }
    expect_no_temporaries();
  }
}

TEST_F(DeltaAndResumeTest, BrokenRangesAreCompletedByTheNextTry) {
  const std::string body = serve("four.bin", pattern(3 * 1024 * 1024, 27));
  // All four parts and the single stream of the first try end 100000 bytes early.
  server->add_fault("/files/four.bin", Fault::make(Fault::Kind::Truncate, 0, 100000).only("GET").limit(5));
  std::vector<std::uint64_t> kept_parts;
  std::uint64_t sent_before_second = 0;
  client.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    sent_before_second = server->body_bytes_sent();
    for (int i = 0; i < 4; ++i)
      for (const auto& f : files_in(download_temp_folder()))
        if (f.size() > 7 && f.ends_with("." + std::to_string(i) + ".part"))
          kept_parts.push_back(fs::file_size(download_temp_folder() / u8path(f)));
  };
  auto r = download("four.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(game.path() / "four.bin"), body);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{600ms});
  ASSERT_EQ(kept_parts, (std::vector<std::uint64_t>{686432, 686432, 686432, 686432}));
  auto gets = gets_in_order("/files/four.bin");
  ASSERT_EQ(gets.size(), 4u + 1u + 4u);
  std::vector<std::string> second(gets.begin() + 5, gets.end());
  std::sort(second.begin(), second.end());
  // Each part asked only for its last 100000 bytes, naming the version.
  EXPECT_EQ(second, (std::vector<std::string>{"bytes=1472864-1572863", "bytes=2259296-2359295",
                                               "bytes=3045728-3145727", "bytes=686432-786431"}));
  int resumed = 0;
  for (auto& req : server->requests()) {
    if (req.method != "GET" || req.path != "/files/four.bin" || !req.headers.count("if-range")) continue;
    EXPECT_EQ(req.headers["if-range"].front(), '"');
    EXPECT_TRUE(std::count(second.begin(), second.end(), req.headers["range"])) << req.headers["range"];
    ++resumed;
  }
  EXPECT_EQ(resumed, 4);
  EXPECT_EQ(server->body_bytes_sent() - sent_before_second, 4u * 100000);
  expect_no_temporaries();
}

// The network goes away in the middle of a download (the computer slept, the
// Wi-Fi went): the fault server's port refuses connections until the client's
// pauses, the tests' clock, have lasted `back_after` (never, when nothing).
// The client's own clock stands still, so that only those pauses count
// against the run's bound for the wait.
class NetworkOutageTest : public DeltaAndResumeTest {
 protected:
  std::chrono::milliseconds slept{0};
  std::optional<std::chrono::milliseconds> back_after;
  // Called with every pause, the sleep lock held.
  std::function<void()> at_pause;
  // What the temporary folder held when the network came back.
  std::vector<std::uint64_t> kept_at_return;

  void SetUp() override {
    DeltaAndResumeTest::SetUp();
    const auto fixed = TransferGauge::Clock::now();
    client.now = [fixed] { return fixed; };
    client.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleep_mutex);
      sleeps.push_back(d);
      slept += d;
      if (at_pause) at_pause();
      if (back_after && slept >= *back_after && server->down()) {
        kept_at_return = kept_sizes();
        EXPECT_TRUE(server->come_back());
      }
    };
  }

  // A new run: its own wait, its own cancel, no pauses yet.
  void new_run() {
    client.network_wait = std::make_shared<NetworkWait>();
    client.cancel = CancelToken();
    sleeps.clear();
    slept = {};
    kept_at_return.clear();
    at_pause = nullptr;
  }

  // The sizes of the kept files in the temporary folder, by name (the parts of
  // a ranged fetch in their order).
  static std::vector<std::uint64_t> kept_sizes() {
    std::vector<std::uint64_t> out;
    for (const auto& f : files_in(download_temp_folder())) out.push_back(fs::file_size(download_temp_folder() / u8path(f)));
    return out;
  }
  // The pauses of the wait for the network, and the tries' own pauses.
  std::chrono::milliseconds waited() const {
    std::chrono::milliseconds sum{0};
    for (auto d : sleeps)
      if (d == NETWORK_WAIT_STEP) sum += d;
    return sum;
  }
  std::vector<std::chrono::milliseconds> tries_pauses() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : sleeps)
      if (d != NETWORK_WAIT_STEP) out.push_back(d);
    return out;
  }
  // The answered health probes among the requests from `from` on.
  int probes_answered(std::size_t from) {
    int n = 0;
    const auto all = server->requests();
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].path == "/api/health" ? 1 : 0;
    return n;
  }
};

// One stream (1.5 MB) or four ranges (3 MiB): each request is cut once a
// part has come, and then the port refuses connections for far longer than
// the eight tries' pauses (17 s). The download waits for the mirror, probing
// its health, and its next try completes what it kept: the file comes once in
// all. A network that stays away past the run's bound fails the file with the
// last error, the game folder as it was and the kept bytes there for the next
// run, which asks only for the rest; a cancel ends the wait at once.
TEST_F(NetworkOutageTest, ADownloadWaitsForTheNetworkWithinTheBoundAndResumesWhatItKept) {
  enum class Then { Back, StaysAway, Cancelled };
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t cut;  // what each request sends before the network goes
    Then then;
    // The tries' own pauses: a cut stream's next try finds no server either
    // (its HEAD is refused); the cut ranges give way to one stream, refused
    // within the same try.
    std::vector<std::chrono::milliseconds> pauses;
  };
  const Case cases[] = {
      {"one stream, the network comes back", 1500000, 400000, Then::Back, {600ms, 1200ms}},
      {"four ranges, the network comes back", 3 * 1024 * 1024, 100000, Then::Back, {600ms}},
      {"one stream, the network stays away", 1500000, 400000, Then::StaysAway, {600ms, 1200ms}},
      {"four ranges, the network stays away", 3 * 1024 * 1024, 100000, Then::StaysAway, {600ms}},
      {"one stream, cancelled while waiting", 1500000, 400000, Then::Cancelled, {600ms, 1200ms}},
      {"four ranges, cancelled while waiting", 3 * 1024 * 1024, 100000, Then::Cancelled, {600ms}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "RustClient_Data/outage" + std::to_string(n++) + ".bin";
    const std::string path = "/files/" + rel;
    const std::string body = serve(rel, pattern(c.size, 40 + n));
    fs::create_directories((game.path() / u8path(rel)).parent_path());
    test::write_file(game.path() / u8path(rel), "the player's older file");
    const auto game_before = files_in(game.path());
    const bool ranged = c.size >= RANGED_MIN_SIZE;
    const std::vector<std::uint64_t> cut_parts(ranged ? 4 : 1, c.cut);
    // What each request asks for once it completes what it kept.
    std::vector<std::string> rests;
    if (ranged) {
      for (int i = 0; i < 4; ++i) {
        const auto [first, last] = range_of_part(c.size, i);
        rests.push_back("bytes=" + std::to_string(first + c.cut) + "-" + std::to_string(last));
      }
    } else {
      rests.push_back("bytes=" + std::to_string(c.cut) + "-");
    }
    std::sort(rests.begin(), rests.end());
    const auto resumed_gets = [&](std::size_t skip) {
      auto gets = gets_in_order(path);
      std::vector<std::string> after(gets.begin() + static_cast<std::ptrdiff_t>(std::min(skip, gets.size())), gets.end());
      std::sort(after.begin(), after.end());
      return after;
    };

    server->clear_faults();
    server->add_fault(path, Fault::make(Fault::Kind::Outage, 0, c.cut).only("GET").limit(ranged ? 4 : 1));
    new_run();
    back_after = c.then == Then::Back ? std::optional(40s) : std::nullopt;
    std::optional<std::size_t> cancelled_at;
    if (c.then == Then::Cancelled)
      at_pause = [&] {
        if (slept >= 30s && !cancelled_at) {
          client.cancel.cancel();
          cancelled_at = sleeps.size();
        }
      };
    const std::size_t asked_before = server->requests().size();
    auto r = download(rel);
    EXPECT_EQ(tries_pauses(), c.pauses);
    if (c.then == Then::Back) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(test::read_file(game.path() / u8path(rel)), body);
      EXPECT_GE(slept, 40s) << "the download outlived the outage";
      EXPECT_EQ(kept_at_return, cut_parts) << "what came before the cut was kept";
      EXPECT_EQ(resumed_gets(cut_parts.size()), rests);
      EXPECT_EQ(server->file_bytes_sent(path), c.size) << "the file once: every byte sent before the cut was kept";
      EXPECT_EQ(probes_answered(asked_before), 1) << "the probe that found the mirror back";
      expect_no_temporaries();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(files_in(game.path()), game_before);
    EXPECT_EQ(test::read_file(game.path() / u8path(rel)), "the player's older file");
    EXPECT_EQ(kept_sizes(), cut_parts) << "what came stays for the next run";
    if (c.then == Then::StaysAway) {
      EXPECT_EQ(r.code(), ErrorCode::NoConnection) << r.error();
      EXPECT_FALSE(r.error().empty());
      EXPECT_EQ(waited(), NETWORK_WAIT_BOUND);
      EXPECT_EQ(client.network_wait->spent(), NETWORK_WAIT_BOUND);
    } else {
      EXPECT_EQ(r.code(), ErrorCode::Cancelled) << r.error();
      ASSERT_TRUE(cancelled_at);
      EXPECT_EQ(sleeps.size(), *cancelled_at) << "no pause after the cancel";
      EXPECT_LT(waited(), NETWORK_WAIT_BOUND);
    }
    EXPECT_EQ(probes_answered(asked_before), 0);

    // The next run, with the network back, asks only for the rest.
    ASSERT_TRUE(server->come_back());
    server->clear_faults();
    new_run();
    const std::size_t gets_before = gets_in_order(path).size();
    auto next = download(rel);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(test::read_file(game.path() / u8path(rel)), body);
    EXPECT_EQ(resumed_gets(gets_before), rests);
    EXPECT_EQ(server->file_bytes_sent(path), c.size);
    expect_no_temporaries();
  }
}

// Two files failing together, the network gone past the bound: one wait, which
// both share, not one each.
TEST_F(NetworkOutageTest, FilesFailingTogetherShareTheRunsOneWait) {
  const std::string first = serve("one.bin", pattern(1500000, 51));
  const std::string second = serve("two.bin", pattern(1500000, 52));
  // The network goes once both requests have sent their first 400 000 bytes.
  for (const char* p : {"/files/one.bin", "/files/two.bin"})
    server->add_fault(p, Fault::make(Fault::Kind::Outage, 0, 400000).only("GET").limit(1));
  new_run();
  std::optional<Result<std::uint64_t>> results[2];
  std::thread other([&] {
    results[1] = download_file(client, server->base_url(), game.path(), ManifestEntry{"two.bin", *md5_bytes(second)},
                               [](const TransferProgress&) {});
  });
  results[0] = download_file(client, server->base_url(), game.path(), ManifestEntry{"one.bin", *md5_bytes(first)},
                             [](const TransferProgress&) {});
  other.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->code(), ErrorCode::NoConnection) << r->error();
  }
  EXPECT_EQ(waited(), NETWORK_WAIT_BOUND) << "the bound is the run's";
  EXPECT_EQ(client.network_wait->spent(), NETWORK_WAIT_BOUND);
  EXPECT_EQ(kept_sizes(), (std::vector<std::uint64_t>{400000, 400000}));
  EXPECT_TRUE(files_in(game.path()).empty());
  ASSERT_TRUE(server->come_back());
}

// A delta cut by the network: the whole file does not come instead; once the
// network is back the next try builds the file from the old one again.
TEST_F(NetworkOutageTest, ADeltaCutByTheNetworkIsTriedAgainOnceItIsBack) {
  const std::string rel = "RustClient_Data/shared assets.assets";
  serve(rel, new_file);
  publish_index(rel, index_of(new_file));
  place_old(rel, old_file);
  server->add_fault("/files/" + rel, Fault::make(Fault::Kind::Outage, 0, 1000).only("GET").limit(1));
  new_run();
  back_after = 40s;
  auto r = download_checked(rel, new_file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(game.path() / u8path(rel)), new_file);
  EXPECT_GE(slept, 40s);
  EXPECT_EQ(tries_pauses(), std::vector<std::chrono::milliseconds>{600ms});
  EXPECT_EQ(server->count("GET", "/blocks/" + rel), 2) << "each try began with the delta";
  for (const auto& g : gets_in_order("/files/" + rel)) {
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(g.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2) << g;
    EXPECT_EQ(last - first + 1, 4096u) << "only changed blocks, never the file: " << g;
  }
  EXPECT_LE(server->file_bytes_sent("/files/" + rel), 8u * 4096);
  expect_no_temporaries();
}

// The meter and a download's gauge with one hand-driven clock.
class MeterTest : public ::testing::Test {
 protected:
  DownloadMeter::Clock::time_point t0 = DownloadMeter::Clock::time_point{} + 1000s;
  DownloadMeter::Clock::time_point now = t0;
  std::pair<ProgressSender, ProgressReceiver> channel = make_channel<RunProgress>();
  RunProgress record;
  DownloadMeter meter{record, channel.first, [this] { return now; }};
  std::optional<TransferGauge> gauge;
  void SetUp() override {
    meter.files_done = 2;
    meter.files_total = 10;
    meter.bytes_before = 5000;
    begin_file();
  }
  // The file's first try begins now: the meter's throttle and the gauge's speed
  // both start here.
  void begin_file() {
    meter.begin_file("BepInEx/plugins/a.dll");
    gauge.emplace(meter.callback(), [this] { return now; });
  }
  void report(std::uint64_t received, bool known, std::uint64_t expected) {
    gauge->report(received, known, expected);
  }
  std::optional<RunProgress> next() {
    RunProgress r;
    if (channel.second.try_recv(r) == RecvStatus::Value) return r;
    return std::nullopt;
  }
};

TEST_F(MeterTest, ThrottlesWhileTheKnownTotalIsNotReached) {
  const std::uint64_t MiB = 1048576;
  now = t0 + 50ms;
  report(MiB, true, 4 * MiB);
  EXPECT_FALSE(next());
  now = t0 + 3s;
  report(3 * MiB / 2, true, 4 * MiB);
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "Загрузка (3/10): BepInEx/plugins/a.dll · 1.5/4.0 МБ · 0.5 МБ/с");
  EXPECT_EQ(r->percent, 23);  // (2 + 0.375) / 10
  EXPECT_EQ(r->bytes_done, 5000 + 3 * MiB / 2);
  now += 99ms;
  report(2 * MiB, true, 4 * MiB);
  EXPECT_FALSE(next());
  report(4 * MiB, true, 4 * MiB);  // the end is always reported
  auto end = next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->percent, 30);
  now += 1ms;
  report(MiB, false, 0);  // unknown totals are never held back
  auto unknown = next();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status.rfind("Загрузка (3/10): BepInEx/plugins/a.dll · 1.0 МБ · ", 0), 0u) << unknown->status;
  EXPECT_EQ(unknown->percent, 20);
}

// Several transfers at once (the file at hand and files fetched ahead): the
// speed is theirs together over the last seconds and the percentage follows the
// plan's bytes; the line keeps its template.
TEST_F(MeterTest, SpeedOfAllTransfersAndPercentByBytes) {
  const std::uint64_t MiB = 1048576;
  RunSpeed speed;
  std::uint64_t ahead = 0;
  meter.bytes_before = 0;
  meter.planned_bytes = 20 * MiB;
  meter.others_received = [&] { return ahead; };
  meter.run_speed = &speed;
  now += 200ms;
  report(0, true, 4 * MiB);
  ASSERT_TRUE(next());
  struct Step {
    std::chrono::milliseconds later;
    std::uint64_t received, ahead;
    std::string status;
    int percent;
  };
  const Step steps[] = {
      // One second: 1 MiB of this file and 2 MiB of two files ahead.
      {1000ms, 1 * MiB, 2 * MiB, "Загрузка (3/10): BepInEx/plugins/a.dll · 1.0/4.0 МБ · 3.0 МБ/с", 15},
      {1000ms, 2 * MiB, 6 * MiB, "Загрузка (3/10): BepInEx/plugins/a.dll · 2.0/4.0 МБ · 4.0 МБ/с", 40},
      // Older than the window: the span is the last three seconds only.
      {2000ms, 2 * MiB, 6 * MiB, "Загрузка (3/10): BepInEx/plugins/a.dll · 2.0/4.0 МБ · 1.7 МБ/с", 40},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.status);
    now += st.later;
    ahead = st.ahead;
    report(st.received, true, 4 * MiB);
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, st.status);
    EXPECT_EQ(r->percent, st.percent);
  }
}

TEST_F(MeterTest, TextsAndLimits) {
  const std::uint64_t MiB = 1048576;
  struct Case {
    std::chrono::milliseconds elapsed;
    std::uint64_t received;
    bool known;
    std::uint64_t expected;
    std::uint64_t done, total;
    std::string status;
    int percent;
  } cases[] = {
      // No time passed: the speed divides by 0.05 s.
      {0ms, MiB / 10, false, 0, 2, 10, "Загрузка (3/10): BepInEx/plugins/a.dll · 0.1 МБ · 2.0 МБ/с", 20},
      // Known but zero total: the text without a total.
      {1000ms, MiB, true, 0, 2, 10, "Загрузка (3/10): BepInEx/plugins/a.dll · 1.0 МБ · 1.0 МБ/с", 20},
      // More than announced: the fraction stops at 1, the percent at 99.
      {2000ms, 8 * MiB, true, 4 * MiB, 9, 10, "Загрузка (10/10): BepInEx/plugins/a.dll · 8.0/4.0 МБ · 4.0 МБ/с", 99},
      {4000ms, 5 * MiB, true, 10 * MiB, 0, 1, "Загрузка (1/1): BepInEx/plugins/a.dll · 5.0/10.0 МБ · 1.2 МБ/с", 50},
  };
  for (const auto& c : cases) {
    meter.files_done = c.done;
    meter.files_total = c.total;
    now += 200ms;
    begin_file();
    now += c.elapsed;
    report(c.received, c.known, c.expected);
    auto r = next();
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->percent, c.percent) << c.status;
  }
}

}  // namespace
}  // namespace kest
