// The pauses between tries: what a busy server's Retry-After asks (seconds or
// an HTTP date, capped), and the random spread that keeps many launchers from
// coming back in step. Against the in-process content server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "cdn/content_client.h"
#include "cdn/download.h"
#include "cdn/retry.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/paths.h"
#include "support/content_server.h"
#include "support/test_support.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ContentServer;
using test::Fault;
using test::ScopedEnv;
using test::TempDir;

std::chrono::system_clock::time_point at(std::string_view date) {
  const auto t = parse_http_date(date);
  EXPECT_TRUE(t.has_value()) << date;
  return t.value_or(std::chrono::system_clock::time_point{});
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  const auto now = at("Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"2", 2s},
      {" 120 ", 120s},
      {"0", 0s},
      {"3600", 3600s},
      {"12345678901234", seconds{999'999'999}},  // beyond any cap, still a number
      {"Sun, 06 Nov 1994 08:49:42 GMT", 5s},      // IMF-fixdate
      {"sun, 06 nov 1994 08:50:37 gmt", std::nullopt},  // the zone is "GMT" as written
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},    // RFC 850
      {"Sun Nov  6 08:50:37 1994", 60s},          // asctime
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},      // already past
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"2 s", std::nullopt},
      {"soon", std::nullopt},
      {"Mon, 31 Feb 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, now), c.wait);
  }
  // A part of a second still to wait counts as a whole one.
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:42 GMT", now + 300ms), 5s);
}

TEST(RetryPause, TheGrowingPausesSpreadAndWhatTheServerAsked) {
  struct Case {
    const char* name;
    int attempt;
    std::optional<seconds> asked;
    double jitter;
    milliseconds pause;
  };
  const Case cases[] = {
      {"the middle is the pause itself", 1, std::nullopt, 0.5, 600ms},
      {"the middle, seventh try", 7, std::nullopt, 0.5, 4200ms},
      {"the lowest: half", 3, std::nullopt, 0.0, 900ms},
      {"the highest: one and a half", 3, std::nullopt, 0.999999, 2699ms},
      {"Retry-After: 2, lowest", 1, 2s, 0.0, 2000ms},
      {"Retry-After: 2, highest: one step more", 1, 2s, 0.999999, 2599ms},
      {"Retry-After: 0", 2, 0s, 0.5, 600ms},
      {"at the cap", 1, 60s, 0.0, 60000ms},
      {"beyond the cap: as if nothing was asked", 2, 61s, 0.5, 1200ms},
      {"far beyond", 2, seconds{999'999'999}, 0.0, 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_pause(c.attempt, RETRY_PAUSE_STEP, c.asked, c.jitter), c.pause);
  }
}

// A crowd of launchers that failed together: each with its own random source,
// their pauses differ, and stay within the bounds of each try's range.
TEST(RetryPause, LaunchersThatFailedTogetherDoNotComeBackTogether) {
  constexpr int kLaunchers = 1000;
  struct Case {
    const char* name;
    int attempt;
    std::optional<seconds> asked;
    milliseconds lowest;   // inclusive
    milliseconds highest;  // exclusive
  };
  const Case cases[] = {
      {"first try", 1, std::nullopt, 300ms, 900ms},
      {"seventh try", 7, std::nullopt, 2100ms, 6300ms},
      {"told to wait 2 s", 1, 2s, 2000ms, 2600ms},
      {"told to wait 30 s, fourth try", 4, 30s, 30000ms, 32400ms},
      {"told to wait too long", 2, 3600s, 600ms, 1800ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::multiset<milliseconds> pauses;
    for (int launcher = 0; launcher < kLaunchers; ++launcher) {
      std::mt19937_64 engine(static_cast<std::uint64_t>(launcher) * 7919 + 17);
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      const milliseconds p = retry_pause(c.attempt, RETRY_PAUSE_STEP, c.asked, unit(engine));
      EXPECT_GE(p, c.lowest);
      EXPECT_LT(p, c.highest);
      pauses.insert(p);
    }
    // Spread over the range: no pause shared by more than a few launchers, and
    // every tenth of the range holds some of them.
    std::size_t most_alike = 0;
    for (auto it = pauses.begin(); it != pauses.end(); it = pauses.upper_bound(*it))
      most_alike = std::max(most_alike, pauses.count(*it));
    EXPECT_LE(most_alike, 10u);
    const auto width = (c.highest - c.lowest) / 10;
    for (int tenth = 0; tenth < 10; ++tenth) {
      const auto from = c.lowest + width * tenth;
      EXPECT_NE(pauses.lower_bound(from), pauses.lower_bound(from + width)) << "tenth " << tenth;
    }
  }
}

TEST(RetryPause, EachRunDrawsItsOwnSpread) {
  auto one = make_jitter_source();
  auto other = make_jitter_source();
  std::vector<double> a, b;
  for (int i = 0; i < 16; ++i) {
    a.push_back(one());
    b.push_back(other());
  }
  for (double x : a) {
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
  }
  EXPECT_NE(a, b) << "two launchers' sources are seeded apart";
}

class BusyServerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TempDir served;
  TempDir game;
  ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};
  std::unique_ptr<ContentServer> server;
  ContentClient client;
  std::mutex mutex;
  std::vector<milliseconds> sleeps;

  void SetUp() override {
    server = std::make_unique<ContentServer>(served.path());
    auto c = build_content_client(LAUNCHER_VERSION);
    ASSERT_TRUE(c.ok());
    client = c.value();
    client.sleep = [this](milliseconds d) {
      std::lock_guard lock(mutex);
      sleeps.push_back(d);
    };
    client.jitter = [] { return 0.0; };  // the lowest of each range
    test::write_file(served.path() / "a.bin", "alpha");
  }

  Result<std::uint64_t> download(const std::string& rel) {
    return download_file(client, server->base_url(), game.path(), ManifestEntry{rel, *md5_bytes("alpha")},
                         [](const TransferProgress&) {});
  }
};

// A busy answer to the first GET; the second try gets the file. The pause
// between them is what the server asked, not less; the try's error text and
// the result are as with any failed try.
TEST_F(BusyServerTest, TheNextTryWaitsWhatTheServerAsked) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    milliseconds pause;
  };
  const std::vector<Case> cases = {
      {"503, Retry-After: 2", 503, {{"Retry-After", "2"}}, 2000ms},
      // Counted from the answer's own Date: the server's clock, not this one.
      {"429, an HTTP date", 429,
       {{"Date", "Tue, 15 Dec 2026 01:00:00 GMT"}, {"Retry-After", "Tue, 15 Dec 2026 01:00:07 GMT"}}, 7000ms},
      {"503, beyond the cap", 503, {{"Retry-After", "3600"}}, 300ms},
      {"503, an unreadable one", 503, {{"Retry-After", "later"}}, 300ms},
      {"503 without one", 503, {}, 300ms},
      {"500 with one: not a busy server", 500, {{"Retry-After", "5"}}, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    fs::remove(game.path() / "a.bin");
    Fault busy = Fault::make(Fault::Kind::Status, c.status).only("GET").limit(1);
    busy.headers = c.headers;
    server->add_fault("/files/a.bin", busy);
    auto r = download("a.bin");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(game.path() / "a.bin"), "alpha");
    EXPECT_EQ(sleeps, std::vector<milliseconds>{c.pause});
    server->clear_faults();
  }
}

TEST_F(BusyServerTest, EveryTryBusyEndsWithTheSameErrorAfterTheHonouredWaits) {
  server->add_fault("/files/a.bin",
                    Fault::make(Fault::Kind::Status, 503).only("GET").with_header("Retry-After", "5"));
  auto r = download("a.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 503 Service Unavailable");
  EXPECT_EQ(server->count("GET", "/files/a.bin"), DOWNLOAD_ATTEMPTS);
  EXPECT_EQ(sleeps, std::vector<milliseconds>(DOWNLOAD_ATTEMPTS - 1, 5000ms));
  EXPECT_FALSE(fs::exists(game.path() / "a.bin"));
}

TEST_F(BusyServerTest, ALauncherBuildWaitsWhatTheServerAskedToo) {
  TempDir builds;
  test::write_file(builds.path() / "kestlauncher.exe", "build");
  server->set_launcher_folder(builds.path());
  server->add_fault("/launcher/kestlauncher.exe",
                    Fault::make(Fault::Kind::Status, 429).limit(2).with_header("Retry-After", "3"));
  auto r = get_bytes_with_retries(client, launcher_url(server->base_url(), "kestlauncher.exe"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "build");
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{3000ms, 3000ms}));
}

// What a busy answer carries reaches the caller through either backend.
TEST_F(BusyServerTest, TheClientHandsRetryAfterUp) {
  server->add_fault("/files/a.bin", Fault::make(Fault::Kind::Status, 503).with_header("Retry-After", "17"));
  auto r = client.http->send(
      platform::HttpRequest{platform::HttpMethod::Get, server->base_url() + "/files/a.bin", {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->status(), 503);
  EXPECT_EQ((*r)->header("retry-after"), "17");
  EXPECT_EQ(server_wait(**r, std::chrono::system_clock::now()), 17s);
}

}  // namespace
}  // namespace kest
