// The HTTP layer against the in-process content server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "platform/http.h"
#include "platform/tcp.h"
#include "support/content_server.h"
#include "support/test_support.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using platform::HttpMethod;
using platform::HttpRequest;
using test::ContentServer;
using test::Fault;
using test::TempDir;

// EXPECT is used here because an ASSERT can only return from a void function. The agent string is
// also written out in the first GET test, which looks for it in the server's log, so the two must
// change together.
std::shared_ptr<platform::HttpClient> client() {
  platform::HttpClientOptions o;
  o.user_agent = "KestLauncher/1.2.5";
  auto c = platform::make_http_client(o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.value();
}

// What draining one response gave. On a failed read, error is set and bytes keeps what came before
// it, so a test can check both. reads counts the reads that delivered something, not the final
// zero.
struct Body {
  std::string bytes;
  std::optional<std::string> error;
  std::size_t reads = 0;
};

// Reads until the body ends or fails. The default buffer of 7919 bytes divides none of the sizes
// used here: 300000 bytes are 37 full buffers and 6997 over, so read borders drift against the
// server's chunk borders.
Body read_all(platform::HttpResponse& r, std::size_t chunk = 7919) {
  Body b;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      b.error = n.error();
      return b;
    }
    // A successful read of zero bytes is the end of the body. It is tested before the counting
    // below so that it does not add to reads.
    if (n.value() == 0) return b;
    EXPECT_LE(n.value(), chunk);
    ++b.reads;
    b.bytes.append(buf.data(), n.value());
  }
}

// Repeatable test content in which a lost, repeated or shifted block shows up. i * 31 alone would
// repeat every 256 bytes; i / 251 breaks that: byte 0 is 0, while byte 256 is (7936 + 1) & 0xff =
// 1. Dropping a whole 64 KiB block shows too, since the second term then moves by 261 or 262,
// which is not a multiple of 256.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return s;
}

// Each test gets its own folder, server and client, so faults, request logs and connection counts
// start from nothing. Members are destroyed in reverse order: the client goes first, then the
// server, and the folder it serves last.
class HttpTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<ContentServer> server;
  std::shared_ptr<platform::HttpClient> http = client();
  void SetUp() override {
    // The tests spell out the length 300000 and rebuild the same pattern to compare with, so a
    // change of size here has to be made in all of them.
    test::write_file(dir.path() / "data.bin", pattern(300000));
    server = std::make_unique<ContentServer>(dir.path());
  }
  // Callers pass the path with its leading slash.
  std::string url(const std::string& p) { return server->base_url() + p; }
};

TEST_F(HttpTest, GetStreamsBodyInCallerSizedChunksWithLengthAndHeaders) {
  // Header names are sent in mixed case, while the server's log is searched in lower case below.
  HttpRequest req{HttpMethod::Get, url("/files/data.bin"), {{"Cache-Control", "no-cache"}, {"X-Probe", "1"}}, {}};
  auto r = http->send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->content_length(), 300000u);
  Body b = read_all(**r, 4096);
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.bytes, pattern(300000));
  // 300000 / 4096 rounds down to 73, and buffers of 4096 bytes need at least 74 reads. The reads
  // may be shorter than the buffer, so only a lower bound can be given.
  EXPECT_GE(b.reads, 300000u / 4096);
  auto log = server->requests();
  // An ASSERT, because log[0] is indexed next. It also shows that one send() makes one request,
  // with no probe before it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers["user-agent"], "KestLauncher/1.2.5");
  EXPECT_EQ(log[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(log[0].headers["x-probe"], "1");
}

// The length of a HEAD answer describes the file, not bytes to come. Reading must end with
// nothing, although content_length() says 300000.
TEST_F(HttpTest, HeadGivesLengthWithoutBody) {
  auto r = http->send({HttpMethod::Head, url("/files/data.bin"), {{"Connection", "close"}}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->content_length(), 300000u);
  Body b = read_all(**r);
  EXPECT_TRUE(b.bytes.empty());
  EXPECT_EQ(server->count("HEAD", "/files/data.bin"), 1);
}

TEST_F(HttpTest, RangeRequestGivesPartialContent) {
  // Both ends of a byte range are included, so 1000-1999 is 1999 - 1000 + 1 = 1000 bytes, starting
  // at offset 1000 of the pattern.
  auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {{"Range", "bytes=1000-1999"}}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->status(), 206);
  EXPECT_EQ((*r)->content_length(), 1000u);
  EXPECT_EQ(read_all(**r).bytes, pattern(300000).substr(1000, 1000));
}

// A 206 answer may not run past the range its Content-Range names: the read
// that would go past it fails, whether the caller reads or takes chunks, and
// before the whole of a long answer has arrived. The exact range passes.
TEST_F(HttpTest, PartialContentLongerThanItsRangeFails) {
  constexpr std::size_t kExtra = 200000;
  // The buffers sit on both sides of the border: 7919 bytes and 256 KiB are larger than the range,
  // so a first read could already cross its end, while a chunk of 1000 is filled by the range
  // exactly and the surplus would only come with the next one.
  struct Case {
    const char* name;
    bool read_each;
    std::size_t chunk;
  } cases[] = {{"read", false, 7919}, {"read_each", true, 256 * 1024}, {"read_each small", true, 1000}};
  for (const auto& c : cases) {
    // Drops the fault of the case before, so that one fault is in force for each request.
    server->clear_faults();
    server->add_fault("/files/data.bin", Fault::make(Fault::Kind::LongParts, 0, kExtra));
    auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {{"Range", "bytes=1000-1999"}}, {}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ((*r)->status(), 206) << c.name;
    // The header still names the honest range while the body runs past it. That is what the client
    // has to measure the body against.
    EXPECT_EQ((*r)->header("Content-Range"), std::optional<std::string>("bytes 1000-1999/300000")) << c.name;
    std::string got;
    std::optional<std::string> error;
    if (c.read_each) {
      // The sink's answer steers read_each: true asks for more, false stops the transfer.
      auto st = (*r)->read_each(c.chunk, [&](const char* data, std::size_t size) {
        got.append(data, size);
        return true;
      });
      if (!st) error = st.error();
    } else {
      Body b = read_all(**r, c.chunk);
      got = b.bytes;
      error = b.error;
    }
    EXPECT_EQ(error, std::optional<std::string>("ответ 206 длиннее диапазона (1000 байт)")) << c.name;
    // How much of the range was delivered before the failure is left open. What did arrive must be
    // within the range, and the next check compares just that many bytes.
    EXPECT_LE(got.size(), 1000u) << c.name;
    EXPECT_EQ(got, pattern(300000).substr(1000, got.size())) << c.name;
  }
  // The honest answer to the same request.
  server->clear_faults();
  auto honest = http->send({HttpMethod::Get, url("/files/data.bin"), {{"Range", "bytes=1000-1999"}}, {}});
  ASSERT_TRUE(honest.ok()) << honest.error();
  Body b = read_all(**honest);
  // The streamed text is evaluated only when the check fails, which is exactly when the optional
  // holds an error, so dereferencing it here cannot hit an empty one.
  EXPECT_FALSE(b.error) << *b.error;
  EXPECT_EQ(b.bytes, pattern(300000).substr(1000, 1000));
}

TEST_F(HttpTest, HeadersOfTheFinalResponseByName) {
  server->add_fault("/files/moved.bin", [] {
    Fault f = Fault::make(Fault::Kind::Redirect, 302);
    f.location = "/files/data.bin";
    return f;
  }());
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The third case asks for an open-ended range through a redirect. The Range header has to be
  // sent again to the new address; 299990- then gives the last ten bytes, 299990 to 299999.
  const Case cases[] = {
      {"/files/data.bin", {}},
      {"/files/data.bin", {{"Range", "bytes=1000-1999"}}},
      {"/files/moved.bin", {{"Range", "bytes=299990-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = http->send({HttpMethod::Get, url(c.path), c.headers, {}});
    ASSERT_TRUE(r.ok()) << r.error();
    const auto etag = (*r)->header("ETag");
    ASSERT_TRUE(etag.has_value());
    // More than two characters means that something stands between the quotes. A weak tag, which
    // begins with W/, would fail the check of the first character.
    EXPECT_TRUE(etag->size() > 2 && etag->front() == '"' && etag->back() == '"') << *etag;
    EXPECT_EQ((*r)->header("etag"), etag);  // names without regard to case
    const auto modified = (*r)->header("last-modified");
    ASSERT_TRUE(modified.has_value());
    EXPECT_EQ(modified->size(), 29u) << *modified;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    // 25 is 29 - 4, so the date has to end with the zone.
    EXPECT_EQ(modified->substr(25), " GMT");
    EXPECT_EQ((*r)->header("Accept-Ranges"), "bytes");
    EXPECT_FALSE((*r)->header("X-Absent").has_value());
    EXPECT_FALSE((*r)->header("Location").has_value());  // the redirect's own header is gone
    if (c.headers.empty()) {
      EXPECT_FALSE((*r)->header("Content-Range").has_value());
    } else if (std::string(c.path) == "/files/data.bin") {
      EXPECT_EQ((*r)->header("Content-Range"), "bytes 1000-1999/300000");
    } else {
      EXPECT_EQ((*r)->header("Content-Range"), "bytes 299990-299999/300000");
      EXPECT_EQ(read_all(**r).bytes, pattern(300000).substr(299990));
    }
  }
  // A changed file changes its validator; a server may also send none.
  auto first = http->send({HttpMethod::Head, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(first.ok()) << first.error();
  const auto before = (*first)->header("ETag");
  // Releases the response itself, not the result around it. The tag was copied into before, so it
  // outlives the response.
  first->reset();
  // The content and size stay the same, so the tag has to change because of the time alone. Thirty
  // hours are far more than any rounding of file times.
  std::filesystem::last_write_time(dir.path() / "data.bin",
                                   std::filesystem::last_write_time(dir.path() / "data.bin") - std::chrono::hours(30));
  auto second = http->send({HttpMethod::Head, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE((*second)->header("ETag"), before);
  second->reset();
  server->set_validators(false);
  auto bare = http->send({HttpMethod::Head, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(bare.ok()) << bare.error();
  // A header that was not sent comes back as an empty optional, not as an empty string.
  EXPECT_FALSE((*bare)->header("ETag").has_value());
  EXPECT_FALSE((*bare)->header("Last-Modified").has_value());
}

// send() fails when no answer could be had. An answer with an error status is still a result, and
// the caller has to look at status() itself.
TEST_F(HttpTest, ErrorStatusesArriveAsStatusNotFailure) {
  server->add_fault("/api/health", Fault::make(Fault::Kind::Status, 599));
  for (auto [path, code] : {std::pair{"/files/missing.bin", 404}, std::pair{"/api/health", 599}}) {
    auto r = http->send({HttpMethod::Get, url(path), {}, {}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)->status(), code);
  }
}

// Without an announced length the optional is empty instead of zero, and the body still arrives
// whole and ends without an error.
TEST_F(HttpTest, NoLengthWhenServerAnnouncesNone) {
  server->add_fault("/files/data.bin", Fault::make(Fault::Kind::NoLength));
  auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE((*r)->content_length());
  Body b = read_all(**r);
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.bytes.size(), 300000u);
}

// The server announces 300000 bytes and sends 299990. The reads report an ordinary end, so a
// caller that needs the whole body must compare its count with content_length().
TEST_F(HttpTest, BodyCutShortEndsTheStreamWithTheShortCount) {
  server->add_fault("/files/data.bin", Fault::make(Fault::Kind::Truncate, 0, 10));
  auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->content_length(), 300000u);
  Body b = read_all(**r);
  EXPECT_FALSE(b.error) << *b.error;
  EXPECT_EQ(b.bytes.size(), 300000u - 10);
}

// A body without an announced length has no count to compare: a chunked body
// that ends before its last chunk must be a read error, never an early end.
// Both ways of reading, small and large chunks, a cut inside a chunk and at the
// end of one.
struct ChunkedCase {
  const char* name;
  Fault::Kind kind;
  // Bytes the server leaves out at the end, 0 for a whole body. It also gives the upper bound for
  // what a cut body may deliver.
  std::uint64_t missing;
  bool read_each;
  std::size_t chunk;
};

// 300000 bytes are four chunks of 64 KiB and one of 37856: a cut of 37856 bytes
// falls right after the fourth, with no chunk begun.
constexpr std::uint64_t LAST_CHUNK = 300000 - 4 * 65536;

// Runs one case, with either way of reading brought to the same got and error. An ASSERT in here
// leaves just this function, so the caller's loop still goes on to the remaining cases.
void expect_chunked_body(ContentServer& server, platform::HttpClient& http, const ChunkedCase& c) {
  SCOPED_TRACE(c.name);
  server.clear_faults();
  server.add_fault("/files/data.bin", Fault::make(c.kind, 0, c.missing));
  auto r = http.send({HttpMethod::Get, server.base_url() + "/files/data.bin", {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_FALSE((*r)->content_length()) << "a chunked body announces no length";
  std::string got;
  std::optional<std::string> error;
  if (c.read_each) {
    auto st = (*r)->read_each(c.chunk, [&](const char* data, std::size_t size) {
      got.append(data, size);
      return true;
    });
    if (!st) error = st.error();
  } else {
    Body b = read_all(**r, c.chunk);
    got = b.bytes;
    error = b.error;
  }
  if (c.kind == Fault::Kind::Chunked) {
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(got, pattern(300000));
  } else {
    ASSERT_TRUE(error) << "a cut chunked body ended as a success after " << got.size() << " bytes";
    EXPECT_FALSE(error->empty());
    // An upper bound, as bytes already received may be lost with the connection: at most 299990
    // for a cut of 10, and 262144 for a cut of LAST_CHUNK.
    EXPECT_LE(got.size(), 300000u - c.missing);
  }
}

TEST_F(HttpTest, ChunkedBodyArrivesWhole) {
  // Buffers both smaller and larger than the server's 64 KiB chunks, so that a read may end inside
  // a chunk or could span several.
  const ChunkedCase cases[] = {
      {"read", Fault::Kind::Chunked, 0, false, 7919},
      {"read_each", Fault::Kind::Chunked, 0, true, 256 * 1024},
      {"read_each small", Fault::Kind::Chunked, 0, true, 1000},
  };
  for (const auto& c : cases) expect_chunked_body(*server, *http, c);
}

// Wine's WinHTTP ends a chunked body without an error whenever the connection
// ends, closed or reset; Windows' WinHTTP reports the terminated connection, on
// which this backend fails the read.
TEST_F(HttpTest, ChunkedBodyThatBreaksOffIsAReadError) {
  if (test::running_under_wine())
    GTEST_SKIP() << "Wine's WinHTTP takes the end of the connection for the end of a chunked body";
  // A cut of 10 bytes leaves a chunk unfinished. With LAST_CHUNK every chunk begun is complete,
  // and the missing final chunk is the one sign that the body is not whole.
  const ChunkedCase cases[] = {
      {"closed inside a chunk, read", Fault::Kind::ChunkedCut, 10, false, 7919},
      {"closed inside a chunk, read_each", Fault::Kind::ChunkedCut, 10, true, 256 * 1024},
      {"closed inside a chunk, read_each small", Fault::Kind::ChunkedCut, 10, true, 1000},
      {"closed between chunks, read", Fault::Kind::ChunkedCut, LAST_CHUNK, false, 7919},
      {"closed between chunks, read_each", Fault::Kind::ChunkedCut, LAST_CHUNK, true, 256 * 1024},
      {"reset inside a chunk, read", Fault::Kind::ChunkedReset, 10, false, 7919},
      {"reset inside a chunk, read_each", Fault::Kind::ChunkedReset, 10, true, 256 * 1024},
      {"reset between chunks, read", Fault::Kind::ChunkedReset, LAST_CHUNK, false, 7919},
  };
  for (const auto& c : cases) expect_chunked_body(*server, *http, c);
}

// Unlike a body that merely ends early, a reset has to surface as a failed read where the platform
// tells the two apart.
TEST_F(HttpTest, ConnectionResetMidBodyIsAReadError) {
  server->add_fault("/files/data.bin", Fault::make(Fault::Kind::Reset, 0, 1000));
  auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  Body b = read_all(**r);
  EXPECT_LT(b.bytes.size(), 300000u);
#ifdef _WIN32
  // WinHTTP reports a reset and an early close alike; either way the body
  // comes short of the announced length, which the callers check.
  if (b.error) {
    EXPECT_FALSE(b.error->empty());
  }
#else
  ASSERT_TRUE(b.error);
  EXPECT_FALSE(b.error->empty());
#endif
}

TEST_F(HttpTest, RequestFailuresGiveTheLibraryText) {
  // Connection refused: a port that was just free.
  std::string refused;
  {
    auto probe = platform::TcpServerSocket::listen_loopback(0);
    ASSERT_TRUE(probe.ok());
    // Port 0 lets the system pick a free port. The address is put together while the socket is
    // open; the end of the block closes it, and nobody listens there any more.
    refused = "http://127.0.0.1:" + std::to_string(probe->port()) + "/api/health";
  }
  server->add_fault("/api/health", Fault::make(Fault::Kind::Drop));
  // Three ways to get no answer: nobody listening, a server that drops the connection, and a URL
  // without a host. Each must fail in send() and bring a text with it.
  for (const std::string& u : {refused, url("/api/health"), std::string("http://")}) {
    auto r = http->send({HttpMethod::Get, u, {}, 5s});
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST_F(HttpTest, PerRequestTimeoutCutsASlowAnswer) {
  server->add_fault("/api/health", Fault::make(Fault::Kind::Hang, 0, 0, 3s));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = http->send({HttpMethod::Get, url("/api/health"), {}, 300ms});
  EXPECT_FALSE(r.ok());
  // The bound lies just below the server's pause of 3 s: a client that ignored its 300 ms limit
  // and waited for the answer would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);
}

// The limit covers the whole exchange and not just the wait for the headers. Bytes keep arriving
// here, yet reading must fail with part of the body.
TEST_F(HttpTest, TimeoutAlsoBoundsATrickledBody) {
  server->add_fault("/files/data.bin", Fault::make(Fault::Kind::Trickle, 0, 1000, 50ms));
  auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {}, 600ms});
  if (!r.ok()) return;  // the limit may strike before the headers on a slow machine
  Body b = read_all(**r);
  ASSERT_TRUE(b.error);
  EXPECT_LT(b.bytes.size(), 300000u);
}

TEST_F(HttpTest, FollowsRedirectsUpToTheLimit) {
  // /r/0 -> /r/1 -> ... -> /r/11 -> the file: twelve hops.
  for (int i = 0; i < 12; ++i) {
    Fault f = Fault::make(Fault::Kind::Redirect);
    f.location = i == 11 ? "/files/data.bin" : "/r/" + std::to_string(i + 1);
    server->add_fault("/r/" + std::to_string(i), f);
  }
  // From /r/2 the redirects are /r/2 to /r/11, ten in all, which is the most the client follows.
  auto ten_hops = http->send({HttpMethod::Get, url("/r/2"), {}, {}});
  ASSERT_TRUE(ten_hops.ok()) << ten_hops.error();
  EXPECT_EQ((*ten_hops)->status(), 200);
  EXPECT_EQ((*ten_hops)->content_length(), 300000u);
  EXPECT_EQ(read_all(**ten_hops).bytes.size(), 300000u);

  // One redirect more makes send() fail. The last 302 is not handed over as if it were the answer.
  auto eleven_hops = http->send({HttpMethod::Get, url("/r/1"), {}, {}});
  ASSERT_FALSE(eleven_hops.ok());
  EXPECT_FALSE(eleven_hops.error().empty());
}

// A redirect status that names no target cannot be followed, so the caller gets the 302 itself and
// no error.
TEST_F(HttpTest, RedirectWithoutLocationIsDeliveredAsIs) {
  server->add_fault("/api/config", Fault::make(Fault::Kind::Status, 302));
  auto r = http->send({HttpMethod::Get, url("/api/config"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->status(), 302);
}

TEST_F(HttpTest, KeepAliveConnectionsArePooledAndSharedAcrossThreads) {
  for (int i = 0; i < 5; ++i) {
    auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {}, {}});
    ASSERT_TRUE(r.ok());
    // Each body is read to its end and the response dropped before the next request, which lets
    // the connection go back to the pool. One connection then serves all five requests.
    EXPECT_EQ(read_all(**r).bytes.size(), 300000u);
  }
  EXPECT_EQ(server->connections(), 1);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each thread asks for a range of its own, thread 3 for 3000-3999, so an answer handed to
        // the wrong thread would fail the comparison.
        const std::string range = "bytes=" + std::to_string(t * 1000) + "-" + std::to_string(t * 1000 + 999);
        auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {{"Range", range}}, {}});
        if (r.ok() && (*r)->status() == 206 && read_all(**r).bytes == pattern(300000).substr(t * 1000, 1000))
          ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 20);
  // The one connection already open plus at most one new one for each of the four threads.
  EXPECT_LE(server->connections(), 5);
}

// read_each hands over the rest of the body: alone or after a read(), through
// the backend's own receive buffer (large chunks) or the generic path (small).
TEST_F(HttpTest, ReadEachHandsTheRestOfTheBodyInBoundedChunks) {
  // The extra 17 bytes make the size a multiple of none of the chunk sizes, so a short last chunk
  // has to come through as well.
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  test::write_file(dir.path() / "big.bin", big);
  struct Case {
    std::size_t max_chunk;
    std::size_t read_first;
  };
  for (const Case c : {Case{256 * 1024, 0}, Case{256 * 1024, 10}, Case{4096, 0}, Case{1024 * 1024, 333}}) {
    SCOPED_TRACE("max_chunk " + std::to_string(c.max_chunk) + ", read first " + std::to_string(c.read_first));
    auto r = http->send({HttpMethod::Get, url("/files/big.bin"), {}, {}});
    ASSERT_TRUE(r.ok()) << r.error();
    std::string got;
    if (c.read_first > 0) {
      std::string head(c.read_first, '\0');
      auto n = (*r)->read(head.data(), head.size());
      ASSERT_TRUE(n.ok()) << n.error();
      // read() may give fewer bytes than asked for, so the count it returned is what gets
      // appended.
      got.append(head.data(), n.value());
    }
    std::size_t chunks = 0, largest = 0;
    auto st = (*r)->read_each(c.max_chunk, [&](const char* data, std::size_t size) {
      got.append(data, size);
      ++chunks;
      largest = std::max(largest, size);
      return true;
    });
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(got.size(), big.size());
    // Compared as a plain condition, since EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(got == big);
    EXPECT_LE(largest, c.max_chunk);
    // A lower bound from the chunk limit: after reading 10 bytes first, 3145735 / 262144 gives at
    // least 12 chunks. If the first read came up short, more is left over and the bound still
    // holds.
    EXPECT_GE(chunks, (big.size() - c.read_first) / c.max_chunk);
  }
}

TEST_F(HttpTest, ReadEachEndsLikeReadOnShortAndBrokenBodies) {
  // Limited to one request, so that the second one below meets the reset and not this cut.
  server->add_fault("/files/data.bin", Fault::make(Fault::Kind::Truncate, 0, 10).limit(1));
  auto r = http->send({HttpMethod::Get, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::string got;
  auto sink = [&](const char* data, std::size_t size) {
    got.append(data, size);
    return true;
  };
  auto st = (*r)->read_each(256 * 1024, sink);
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(got.size(), 300000u - 10);

  server->add_fault("/files/data.bin", Fault::make(Fault::Kind::Reset, 0, 1000));
  // The sink holds got by reference and is used again, so the first body's bytes must go.
  got.clear();
  r = http->send({HttpMethod::Get, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  st = (*r)->read_each(256 * 1024, sink);
  EXPECT_LE(got.size(), 1000u);
#ifdef _WIN32
  // WinHTTP may report a reset as an early end of the body.
  if (st.ok()) {
    // If the reset passes for an ordinary end, all the 1000 bytes sent before it must have
    // arrived.
    EXPECT_EQ(got.size(), 1000u);
  }
#else
  EXPECT_FALSE(st.ok());
#endif
}

// Stopping from the sink is the caller's choice and not an error. At 256 KiB a chunk, the 4 MiB
// would take at least 16 calls, so a single call shows that the transfer stopped.
TEST_F(HttpTest, SinkThatAnswersFalseStopsTheTransferAndTheClientGoesOn) {
  test::write_file(dir.path() / "big.bin", pattern(4 * 1024 * 1024));
  auto r = http->send({HttpMethod::Get, url("/files/big.bin"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  int calls = 0;
  auto st = (*r)->read_each(256 * 1024, [&](const char*, std::size_t) {
    ++calls;
    return false;
  });
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(calls, 1);
  // Drops the response with most of its body unread. The same client must then serve the next
  // request with none of the old bytes in it.
  r->reset();
  auto again = http->send({HttpMethod::Get, url("/files/data.bin"), {}, {}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_all(**again).bytes, pattern(300000));
}

// A response nobody reads holds at most a chunk in the client; the rest waits at
// the server (and in the sockets' buffers) instead of piling up in memory.
TEST_F(HttpTest, AnUnreadBodyWaitsAtTheServer) {
  constexpr std::size_t SIZE = 64 * 1024 * 1024;
  test::write_file(dir.path() / "huge.bin", std::string(SIZE, 'k'));
  auto r = http->send({HttpMethod::Get, url("/files/huge.bin"), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Wait until the server can hand no more to the system.
  std::uint64_t sent = 0;
  // Polls for up to 3 s (60 times 50 ms) until two looks in a row give the same count. A count of
  // zero does not end the wait, as the server may not have begun to send.
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = server->body_bytes_sent();
    if (now == sent && now > 0) break;
    sent = now;
  }
  // A quarter of the file: wide room for the sockets' buffers, yet far less than a client that
  // stored the body would have taken in.
  EXPECT_LT(server->body_bytes_sent(), 16u * 1024 * 1024);
  std::uint64_t got = 0;
  // Reading on after the pause must give the whole file, so holding the server back loses nothing.
  auto st = (*r)->read_each(256 * 1024, [&](const char*, std::size_t size) {
    got += size;
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(got, SIZE);
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(platform::http_status_text(404), "404 Not Found");
  EXPECT_EQ(platform::http_status_text(206), "206 Partial Content");
  EXPECT_EQ(platform::http_status_text(500), "500 Internal Server Error");
  // A code without a standard phrase keeps its number and gets a fixed placeholder.
  EXPECT_EQ(platform::http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace kest
