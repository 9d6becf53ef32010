// Delta downloads against the in-process content server on loopback: the index
// fetched and checked, the missing runs fetched as ranges, the new file built in
// a temporary file and checked, and every way this can fail without a wrong file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <system_error>
#include <thread>

#include "cdn/block_index.h"
#include "cdn/delta_download.h"
#include "core/version.h"
#include "platform/paths.h"
#include "support/content_server.h"
#include "support/test_support.h"
#include "core/md5.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ContentServer;
using test::Fault;
using test::TempDir;

constexpr std::uint64_t MiB = 1024 * 1024;

using test::random_bytes;

std::string index_bytes(const std::string& data) {
  MemorySource source(data);
  auto index = build_block_index(source);
  EXPECT_TRUE(index.ok());
  return encode_block_index(*index);
}

// The old version and a new one: 1 KiB inserted near the start and a few
// scattered blocks changed.
struct Versions {
  std::string old_file = random_bytes(3 * MiB + 1000, 1);
  std::string new_file = [this] {
    std::string s = old_file;
    s.insert(3000, random_bytes(1024, 2));
    for (std::size_t at : {std::size_t{700000}, std::size_t{1500000}, std::size_t{2600000}}) s[at] ^= 0x42;
    return s;
  }();
};

// Counts the requests in flight: from the call that sends one until its
// response is let go; and the body bytes read of answers to a ranged request
// that are not 206.
class CountingHttp final : public platform::HttpClient {
 public:
  explicit CountingHttp(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
  int peak() const { return peak_.load(); }
  std::uint64_t unranged_read() const { return unranged_read_.load(); }

  Result<std::unique_ptr<platform::HttpResponse>> send(const platform::HttpRequest& request) override {
    const int now = ++active_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    auto r = inner_->send(request);
    if (!r) {
      --active_;
      return r;
    }
    const bool ranged = std::any_of(request.headers.begin(), request.headers.end(),
                                    [](const auto& h) { return h.first == "Range"; });
    return std::unique_ptr<platform::HttpResponse>(
        std::make_unique<Counted>(std::move(*r), active_, ranged ? &unranged_read_ : nullptr));
  }

 private:
  class Counted final : public platform::HttpResponse {
   public:
    Counted(std::unique_ptr<platform::HttpResponse> inner, std::atomic<int>& active, std::atomic<std::uint64_t>* read)
        : inner_(std::move(inner)), active_(active), read_(read) {}
    ~Counted() override { --active_; }
    int status() const override { return inner_->status(); }
    std::optional<std::uint64_t> content_length() const override { return inner_->content_length(); }
    std::optional<std::string> header(std::string_view name) const override { return inner_->header(name); }
    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
      auto n = inner_->read(buffer, capacity);
      if (n && read_ && status() != 206) *read_ += *n;
      return n;
    }
    Status read_each(std::size_t max_chunk, const BodySink& sink) override {
      return inner_->read_each(max_chunk, [&](const char* data, std::size_t size) {
        if (read_ && status() != 206) *read_ += size;
        return sink(data, size);
      });
    }

   private:
    std::unique_ptr<platform::HttpResponse> inner_;
    std::atomic<int>& active_;
    std::atomic<std::uint64_t>* read_;  // none: not a ranged request
  };

  std::shared_ptr<platform::HttpClient> inner_;
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
  std::atomic<std::uint64_t> unranged_read_{0};
};

class DeltaDownloadTest : public ::testing::Test {
 protected:
  TempDir served;
  TempDir blocks;
  TempDir work;
  std::unique_ptr<ContentServer> server;
  ContentClient client;
  Versions v;
  std::vector<std::uint64_t> progress;

  void SetUp() override {
    server = std::make_unique<ContentServer>(served.path());
    server->set_blocks_folder(blocks.path());
    auto c = build_content_client(LAUNCHER_VERSION);
    ASSERT_TRUE(c.ok());
    client = c.value();
  }

  void publish(const std::string& rel, const std::string& bytes, const std::string& index) {
    fs::create_directories((served.path() / u8path(rel)).parent_path());
    fs::create_directories((blocks.path() / u8path(rel)).parent_path());
    test::write_file(served.path() / u8path(rel), bytes);
    test::write_file(blocks.path() / u8path(rel), index);
  }

  DeltaRequest request(const std::string& rel, const std::string& local, std::uint64_t length, std::string md5) {
    test::write_file(work.path() / "old.bin", local);
    DeltaRequest r;
    r.file_url = file_url(server->base_url(), rel);
    r.index_url = blocks_url(server->base_url(), rel);
    r.local = work.path() / "old.bin";
    r.temporary = work.path() / "new.kestpart";
    r.length = length;
    r.md5 = std::move(md5);
    r.progress = [this](std::uint64_t n) { progress.push_back(n); };
    return r;
  }

  std::vector<std::string> ranges(const std::string& path) {
    std::vector<std::string> out;
    for (auto& r : server->requests())
      if (r.method == "GET" && r.path == path) out.push_back(r.headers.count("range") ? r.headers["range"] : "");
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DeltaDownloadTest, ShiftedContentIsBuiltFromLocalBlocksAndTheMissingRuns) {
  publish("RustClient_Data/a b.assets", v.new_file, index_bytes(v.new_file));
  auto req = request("RustClient_Data/a b.assets", v.old_file, v.new_file.size(), *md5_bytes(v.new_file));
  DeltaStats stats;
  ASSERT_TRUE(download_delta(client, req, &stats).ok());
  EXPECT_EQ(test::read_file(req.temporary), v.new_file);
  EXPECT_EQ(test::read_file(req.local), v.old_file);  // the old file is only read
  EXPECT_TRUE(stats.index_found);
  EXPECT_EQ(stats.index_bytes, 24u + 12 * ((v.new_file.size() + 4095) / 4096));
  // The block holding the insertion and the three changed blocks.
  EXPECT_EQ(stats.fetched_runs, 4u);
  EXPECT_EQ(stats.fetched_bytes, 4u * 4096);
  EXPECT_EQ(stats.copied_bytes + stats.fetched_bytes, v.new_file.size());
  const auto asked = ranges("/files/RustClient_Data/a b.assets");
  ASSERT_EQ(asked.size(), 4u);
  for (const std::string& range : asked) {
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-%llu", reinterpret_cast<unsigned long long*>(&first),
                          reinterpret_cast<unsigned long long*>(&last)),
              2)
        << range;
    EXPECT_EQ(first % 4096, 0u);
    EXPECT_EQ(last - first + 1, 4096u);
  }
  EXPECT_EQ(server->count("GET", "/blocks/RustClient_Data/a b.assets"), 1);
  for (auto& r : server->requests()) {
    EXPECT_EQ(r.headers["accept-encoding"], "identity") << r.path;
    EXPECT_EQ(r.headers["cache-control"], "no-cache") << r.path;
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), v.new_file.size());
}

TEST_F(DeltaDownloadTest, AnUnchangedFileNeedsNoRange) {
  publish("same.bin", v.new_file, index_bytes(v.new_file));
  auto req = request("same.bin", v.new_file, v.new_file.size(), *md5_bytes(v.new_file));
  DeltaStats stats;
  ASSERT_TRUE(download_delta(client, req, &stats).ok());
  EXPECT_EQ(test::read_file(req.temporary), v.new_file);
  EXPECT_EQ(stats.fetched_bytes, 0u);
  EXPECT_EQ(server->count("GET", "/files/same.bin"), 0);
}

std::size_t ranges_in(const std::string& header) { return 1 + std::count(header.begin(), header.end(), ','); }

TEST_F(DeltaDownloadTest, ManyRunsAreFetchedSeveralAtATime) {
  // Every fourth block changed: 60 runs, each request answered after a pause,
  // so that the streams overlap. Where the server answers requests for several
  // ranges, the runs are spread over all streams, five a request; where it does
  // not, one a request. What the first request of several finds is kept for the
  // rest of the run.
  std::string fresh = v.old_file;
  for (std::size_t b = 0; b < 60; ++b) fresh[b * 4 * 4096 + 9] ^= 1;
  struct Case {
    const char* name;
    RangeSupport known;           // ContentClient::several_ranges before
    std::optional<Fault> fault;   // instead of the pause
    RangeSupport learned;         // after
    std::vector<std::size_t> per_request;  // ranges in each GET of the file, sorted
    int peak;                     // requests in flight at most; 0: not checked
  };
  const std::vector<std::size_t> five(12, 5), one(60, 1);
  std::vector<std::size_t> probe_then_one = one;
  probe_then_one.push_back(5);
  const std::vector<Case> cases = {
      {"known to answer several", RangeSupport::Several, std::nullopt, RangeSupport::Several, five, DELTA_STREAMS},
      {"known to answer one", RangeSupport::SingleOnly, std::nullopt, RangeSupport::SingleOnly, one,
       static_cast<int>(DELTA_SINGLE_STREAMS)},
      // The first request goes alone; the other eleven follow its answer.
      {"asked first, answers several", RangeSupport::Unknown, std::nullopt, RangeSupport::Several, five, DELTA_STREAMS - 1},
      {"asked first, sends the whole file", RangeSupport::Unknown, Fault::make(Fault::Kind::SingleRangeOnly),
       RangeSupport::SingleOnly, probe_then_one, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "many" + std::to_string(n++) + ".bin";
    publish(rel, fresh, index_bytes(fresh));
    // One fault a request: the case's own, or the pause.
    server->add_fault("/files/" + rel, c.fault ? *c.fault : Fault::make(Fault::Kind::Hang, 0, 0, 150ms));
    ContentClient with = client;
    with.several_ranges = std::make_shared<RangeMemory>();
    with.several_ranges->learn(server->base_url(), c.known);
    auto counting = std::make_shared<CountingHttp>(client.http);
    with.http = counting;
    auto req = request(rel, v.old_file, fresh.size(), *md5_bytes(fresh));
    DeltaStats stats;
    ASSERT_TRUE(download_delta(with, req, &stats).ok());
    EXPECT_EQ(test::read_file(req.temporary), fresh);
    EXPECT_EQ(stats.fetched_runs, 60u);
    EXPECT_EQ(stats.fetched_bytes, 60u * 4096);
    EXPECT_EQ(with.several_ranges->of(server->base_url() + "/files/other.bin"), c.learned);
    std::vector<std::size_t> per_request;
    for (const std::string& header : ranges("/files/" + rel)) per_request.push_back(ranges_in(header));
    std::sort(per_request.begin(), per_request.end());
    EXPECT_EQ(per_request, c.per_request);
    if (c.peak != 0) {
      EXPECT_EQ(counting->peak(), c.peak);
    }
  }
}

// The sum of the byte ranges a Range header names ("bytes=a-b,c-d").
std::uint64_t bytes_named(const std::string& header) {
  std::uint64_t sum = 0;
  std::size_t at = header.find('=');
  while (at != std::string::npos) {
    std::uint64_t first = 0, last = 0;
    if (std::sscanf(header.c_str() + at + 1, "%" SCNu64 "-%" SCNu64, &first, &last) != 2) return 0;
    sum += last - first + 1;
    at = header.find(',', at + 1);
  }
  return sum;
}

// A server (a cache or CDN edge in front of the origin) that refuses a request
// for several ranges, with 416 or with the whole file: the runs come one range
// a request, a few at a time, and nothing of the refused body is read. The
// mirror is remembered for the run: its next file goes straight to single
// ranges; another mirror is still asked for several.
TEST_F(DeltaDownloadTest, ARefusalOfSeveralRangesTurnsToOneRangeARequestForThatMirror) {
  std::string fresh = v.old_file;
  for (std::size_t b = 0; b < 60; ++b) fresh[b * 4 * 4096 + 9] ^= 1;
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"416", Fault::make(Fault::Kind::NoSeveralRanges)},
      {"the whole file", Fault::make(Fault::Kind::SingleRangeOnly)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentClient with = client;
    with.several_ranges = std::make_shared<RangeMemory>();
    auto counting = std::make_shared<CountingHttp>(client.http);
    with.http = counting;
    for (int file = 0; file < 2; ++file) {
      SCOPED_TRACE(file == 0 ? "first file" : "next file on the mirror");
      const std::string rel = "edge" + std::to_string(n++) + ".bin";
      publish(rel, fresh, index_bytes(fresh));
      server->add_fault("/files/" + rel, c.fault);
      auto req = request(rel, v.old_file, fresh.size(), *md5_bytes(fresh));
      DeltaStats stats;
      auto r = download_delta(with, req, &stats);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(test::read_file(req.temporary), fresh);
      EXPECT_EQ(stats.fetched_bytes, 60u * 4096);
      const auto headers = ranges("/files/" + rel);
      std::size_t several = 0;
      std::uint64_t single_bytes = 0;
      for (const std::string& header : headers) {
        if (ranges_in(header) > 1) {
          ++several;
        } else {
          single_bytes += bytes_named(header);
        }
      }
      // The first file asks once for several ranges; the next does not ask again.
      EXPECT_EQ(several, file == 0 ? 1u : 0u);
      EXPECT_EQ(headers.size(), 60u + several);
      EXPECT_EQ(single_bytes, 60u * 4096) << "each changed run asked for once, nothing more";
      EXPECT_LE(counting->peak(), static_cast<int>(DELTA_SINGLE_STREAMS));
      EXPECT_EQ(counting->unranged_read(), 0u) << "nothing of a whole-file answer to a ranged request is read";
      EXPECT_EQ(with.several_ranges->of(server->base_url() + "/files/x"), RangeSupport::SingleOnly);
    }
    EXPECT_EQ(with.several_ranges->of("http://localhost:" + std::to_string(server->port()) + "/files/x"),
              RangeSupport::Unknown)
        << "another mirror is asked as it answers";
  }
}

// A multipart answer is held to the same rules as a single range: a part of
// another file's length or a body cut short fails the delta, and nothing stays.
TEST_F(DeltaDownloadTest, AnAnswerOfSeveralRangesIsCheckedLikeOne) {
  std::string fresh = v.old_file;
  for (std::size_t b = 0; b < 60; ++b) fresh[b * 4 * 4096 + 9] ^= 1;
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {"another file's length", Fault::make(Fault::Kind::BadMultipart), "дельта: multipart: часть другого файла"},
      {"cut short", Fault::make(Fault::Kind::Truncate, 0, 100), "дельта: multipart: часть обрезана"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "multi" + std::to_string(n++) + ".bin";
    publish(rel, fresh, index_bytes(fresh));
    server->add_fault("/files/" + rel, c.fault);
    ContentClient with = client;
    with.several_ranges = std::make_shared<RangeMemory>();
    with.several_ranges->learn(server->base_url(), RangeSupport::Several);
    auto req = request(rel, v.old_file, fresh.size(), *md5_bytes(fresh));
    auto r = download_delta(with, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(req.temporary));
    for (const std::string& header : ranges("/files/" + rel)) EXPECT_EQ(ranges_in(header), 5u) << header;
  }
}

TEST_F(DeltaDownloadTest, LongMissingRunsArePiecesOfAtMostTwoMebibytes) {
  // The old file holds only the first mebibyte of the new one.
  const std::string fresh = random_bytes(6 * MiB + 5, 7);
  publish("long.bin", fresh, index_bytes(fresh));
  auto req = request("long.bin", fresh.substr(0, MiB) + random_bytes(MiB, 8), fresh.size(), *md5_bytes(fresh));
  DeltaStats stats;
  ASSERT_TRUE(download_delta(client, req, &stats).ok());
  EXPECT_EQ(test::read_file(req.temporary), fresh);
  EXPECT_EQ(ranges("/files/long.bin"),
            (std::vector<std::string>{"bytes=1048576-3145727", "bytes=3145728-5242879", "bytes=5242880-6291460"}));
}

// Each way the delta path can fail: nothing stays in the temporary file's place,
// and nothing is asked of the file beyond what the case needs.
TEST_F(DeltaDownloadTest, FailuresLeaveNoTemporaryAndSayWhy) {
  struct Case {
    const char* name;
    std::string local;
    std::string index;            // served index; empty: none
    std::optional<Fault> fault;   // on the file
    std::string md5;              // empty: the new file's
    std::function<Status(std::string_view)> check_index;
    std::string error;            // the start of the error
    std::size_t range_gets;       // GETs of the file
  };
  const std::string good_index = index_bytes(v.new_file);
  // An index of another file of the same length, one of whose blocks is a
  // block the old file has: it steers that local block into the new file.
  const std::string other_version = [&] {
    std::string s = v.new_file;
    s.replace(200 * 4096, 4096, v.old_file.substr(0, 4096));
    return s;
  }();
  std::vector<Case> cases = {
      {"no index", v.old_file, "", std::nullopt, "", {}, "дельта: на сервере нет индекса блоков", 0},
      {"truncated index", v.old_file, good_index.substr(0, good_index.size() - 7), std::nullopt, "", {},
       "индекс блоков: " + std::to_string(good_index.size() - 7) + " байт вместо " + std::to_string(good_index.size()),
       0},
      {"index of another length", v.old_file, index_bytes(v.new_file + "tail"), std::nullopt, "", {},
       "индекс блоков: для файла длиной " + std::to_string(v.new_file.size() + 4) + " байт, а не " +
           std::to_string(v.new_file.size()),
       0},
      {"garbage index", v.old_file, std::string(5000, '\x7f'), std::nullopt, "", {}, "индекс блоков: неверная сигнатура",
       0},
      {"index larger than any", v.old_file, std::string(max_block_index_size(v.new_file.size()) + 1, 'K'),
       std::nullopt, "", {}, "дельта: индекс больше возможного", 0},
      {"every block changed", random_bytes(v.old_file.size(), 9), good_index, std::nullopt, "", {},
       "дельта: общих блоков слишком мало", 0},
      {"server ignores ranges", v.old_file, good_index, Fault::make(Fault::Kind::IgnoreRange), "", {},
       "дельта: HTTP 200 (range ", 4},
      {"range cut short", v.old_file, good_index, Fault::make(Fault::Kind::Truncate, 0, 100), "", {},
       "дельта: range обрезан", 4},
      {"range answered 500", v.old_file, good_index, Fault::make(Fault::Kind::Status, 500).limit(1), "", {},
       "дельта: HTTP 500 (range ", 4},
      {"digest mismatch after assembly", v.old_file, index_bytes(other_version), std::nullopt, "", {},
       "дельта: MD5 собранного файла не совпал", 4},
      {"manifest digest differs", v.old_file, good_index, std::nullopt, std::string(32, '0'), {},
       "дельта: MD5 собранного файла не совпал", 4},
      {"index refused by its check", v.old_file, good_index, std::nullopt, "",
       [](std::string_view) -> Status { return fail("индекс блоков: не подписан"); }, "индекс блоков: не подписан", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(n++) + ".bin";
    publish(rel, v.new_file, c.index);
    if (c.index.empty()) fs::remove(blocks.path() / rel);
    if (c.fault) server->add_fault("/files/" + rel, *c.fault);
    auto req = request(rel, c.local, v.new_file.size(), c.md5.empty() ? *md5_bytes(v.new_file) : c.md5);
    req.check_index = c.check_index;
    auto r = download_delta(client, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(req.temporary));
    EXPECT_EQ(test::read_file(req.local), c.local);
    // The streams stop at the first failure; fewer than all may have been asked.
    EXPECT_LE(ranges("/files/" + rel).size(), c.range_gets);
    if (c.range_gets == 0) {
      EXPECT_EQ(server->count("GET", "/files/" + rel), 0);
    }
  }
}

TEST_F(DeltaDownloadTest, NoThreadForTheStreamsFailsTheDelta) {
  publish("nothread.bin", v.new_file, index_bytes(v.new_file));
  client.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto req = request("nothread.bin", v.old_file, v.new_file.size(), *md5_bytes(v.new_file));
  auto r = download_delta(client, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "дельта: поток загрузки не запущен");
  EXPECT_FALSE(fs::exists(req.temporary));
}

}  // namespace
}  // namespace kest
