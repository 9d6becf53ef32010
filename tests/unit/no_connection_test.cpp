// Which failures of a request mean that the server could not be reached
// (ErrorCode::NoConnection), with both HTTP backends (curl here, WinHTTP under
// Wine): a refused connection, a name that does not resolve, a connection
// reset before the answer, a server silent for the stall time. An answer of
// any status is not one, and neither is a transfer that the whole-request
// limit ends while its body still flows. The suite runs in a network
// namespace of its own (scripts/private-network): nothing listens on its
// ports, and no name lookup leaves it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cdn/content_client.h"
#include "platform/http.h"
#include "platform/tcp.h"
#include "support/content_server.h"
#include "support/test_support.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using test::ContentServer;
using test::Fault;
using test::TempDir;

ContentClient client_with(std::chrono::milliseconds total, std::chrono::milliseconds stall) {
  platform::HttpClientOptions options;
  options.user_agent = "KestLauncher/test";
  options.total_timeout = total;
  options.stall_timeout = stall;
  auto http = platform::make_http_client(options);
  EXPECT_TRUE(http.ok()) << (http.ok() ? "" : http.error());
  ContentClient client;
  client.http = http.ok() ? http.value() : nullptr;
  return client;
}

TEST(NoConnection, RequestsThatReachNoServerCarryTheCodeAndAnswersDoNot) {
  if (!std::getenv("KEST_PRIVATE_NETWORK"))
    GTEST_SKIP() << "resolves names and asks fixed ports: runs in a network namespace of its own";
  TempDir dir;
  test::write_file(dir.path() / "data.bin", std::string(300000, 'x'));
  ContentServer server(dir.path());
  std::uint16_t closed = 0;
  {
    auto probe = platform::TcpServerSocket::listen_loopback(0);
    ASSERT_TRUE(probe.ok()) << probe.error();
    closed = probe->port();
  }
  const std::string base = server.base_url();
  struct Case {
    const char* name;
    std::string url;
    std::optional<Fault> fault;  // on the server's path of the URL
    std::chrono::milliseconds total{600'000};
    std::chrono::milliseconds stall{60'000};
    ErrorCode code;
  };
  const Case cases[] = {
      {"refused: a port just closed", "http://127.0.0.1:" + std::to_string(closed) + "/api/health", {}, 600s, 60s,
       ErrorCode::NoConnection},
      {"refused: a port nobody listens on", "http://127.0.0.1:9/api/health", {}, 600s, 60s, ErrorCode::NoConnection},
      {"a name that does not resolve", "http://kest-mirror.invalid:9080/api/health", {}, 600s, 60s,
       ErrorCode::NoConnection},
      {"reset before the answer", base + "/api/health", Fault::make(Fault::Kind::Drop), 600s, 60s,
       ErrorCode::NoConnection},
      {"no answer for the stall time", base + "/api/health", Fault::make(Fault::Kind::Hang, 0, 0, 4s), 600s, 1s,
       ErrorCode::NoConnection},
      {"no byte of the body for the stall time", base + "/files/data.bin",
       Fault::make(Fault::Kind::Trickle, 0, 50000, 10s), 600s, 1s, ErrorCode::NoConnection},
      {"HTTP 404", base + "/files/none.bin", {}, 600s, 60s, ErrorCode::NotOnServer},
      {"HTTP 500", base + "/files/data.bin", Fault::make(Fault::Kind::Status, 500), 600s, 60s, ErrorCode::Other},
      {"the whole-request limit while the body flows", base + "/files/data.bin",
       Fault::make(Fault::Kind::Trickle, 0, 1000, 50ms), 1s, 60s, ErrorCode::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_faults();
    if (c.fault) server.add_fault(c.url.substr(base.size()), *c.fault);
    const ContentClient client = client_with(c.total, c.stall);
    ASSERT_TRUE(client.http);
    auto got = get_text(client, c.url, 1024 * 1024);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.code(), c.code) << got.error();
    EXPECT_FALSE(got.error().empty());
  }
}

}  // namespace
}  // namespace kest
