// The content client and the downloads against a real nginx on loopback, started
// by the test with a generated configuration. Host only: nginx is a Linux
// program here; under Wine the same paths run against the in-process server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cdn/block_index.h"
#include "cdn/download.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/paths.h"
#include "platform/tcp.h"
#include "support/test_support.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The fixed seed gives the same bytes on every call, so tests call it again instead of keeping the
// data, and a shorter result is a prefix of a longer one. The unsigned arithmetic wraps by design,
// and the top byte is taken because the low bits of such a generator repeat quickly.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Port 0 lets the system choose. The probe socket is gone on return, so another process may take
// the port before nginx does; start() tries again with new ports for that reason. Returns 0 if no
// socket could be opened.
std::uint16_t free_port() {
  auto probe = platform::TcpServerSocket::listen_loopback(0);
  return probe.ok() ? probe->port() : 0;
}

// Quotes a path for the shell, so that spaces and dollar signs stay literal. The path itself must
// not contain a single quote.
std::string q(const fs::path& p) { return "'" + path_utf8(p) + "'"; }

// An nginx serving `www` on two loopback ports: plain HTTP, and HTTPS with a
// self-signed certificate that no trust store knows.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir) {}
  ~Nginx() { stop(); }

  // Needs www/api/health under the directory, and cert.pem and key.pem too when with_tls is set.
  // Each of the five attempts takes new ports and rewrites the configuration.
  bool start(bool with_tls) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      tls_port_ = free_port();
      write_config(with_tls);
      const std::string cmd = "nginx -p " + q(dir_) + " -c " + q(dir_ / "nginx.conf") +
                              " -g 'daemon off;' >" + q(dir_ / "nginx.out") + " 2>&1 &";
      // The shell starts nginx in the background and returns at once, so 0 says nothing about
      // whether nginx came up. That is decided by the polling below, which waits at least 5
      // seconds before an attempt is given up.
      if (std::system(cmd.c_str()) != 0) return false;
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        // No request is sent before the pid file exists, and the pid file alone is not enough: the
        // health request shows that nginx really serves on this port.
        if (fs::exists(dir_ / "nginx.pid") && answers()) {
          running_ = true;
          return true;
        }
      }
      // running_ is still false here, so stop() would do nothing; a half-started nginx is ended
      // through its pid file before the next attempt.
      stop_by_pid();
    }
    return false;
  }

  void stop() {
    if (!running_) return;
    const std::string cmd = "nginx -p " + q(dir_) + " -c " + q(dir_ / "nginx.conf") + " -s stop >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    // nginx removes its pid file when it exits. Waiting for that, up to 5 seconds, keeps it from
    // writing into a directory that is about to be deleted.
    for (int i = 0; i < 100 && fs::exists(dir_ / "nginx.pid"); ++i) std::this_thread::sleep_for(50ms);
    running_ = false;
  }

  // The ports are chosen in start(), so both addresses mean something just after it has succeeded,
  // and the HTTPS one needs with_tls as well.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }
  std::string access_log() const { return test::read_file(dir_ / "access.log"); }

 private:
  // The stream is closed on return, so the file is complete before nginx reads it. The pid, log
  // and temporary paths all lie in the test's directory, because nginx may not be allowed to write
  // to its default places. A log line reads like "GET /files/a.bin [bytes=0-9] 206 10", with [-]
  // when no range was asked for.
  void write_config(bool with_tls) {
    std::ofstream c(dir_ / "nginx.conf", std::ios::trunc);
    const std::string d = path_utf8(dir_);
    c << "worker_processes 1;\n"
      << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format ranges '$request_method $uri [$http_range] $status $body_bytes_sent';\n"
      << "  access_log " << d << "/access.log ranges;\n"
      << "  client_body_temp_path " << d << "/tmp-body;\n"
      << "  proxy_temp_path " << d << "/tmp-proxy;\n"
      << "  fastcgi_temp_path " << d << "/tmp-fastcgi;\n"
      << "  uwsgi_temp_path " << d << "/tmp-uwsgi;\n"
      << "  scgi_temp_path " << d << "/tmp-scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << ";\n";
    // nginx refuses to start if the certificate files are missing, so the TLS lines are left out
    // when openssl could not make them.
    if (with_tls)
      c << "    listen 127.0.0.1:" << tls_port_ << " ssl;\n"
        << "    ssl_certificate " << d << "/cert.pem;\n"
        << "    ssl_certificate_key " << d << "/key.pem;\n";
    c << "    root " << d << "/www;\n"
      << "    location = /old { return 302 /files/small.txt; }\n"
      << "  }\n"
      << "}\n";
  }

  // The short timeouts keep one unanswered probe from using up much of the wait in start(). A 404
  // counts as no answer, so the health file must exist beforehand.
  bool answers() {
    platform::HttpClientOptions o;
    o.user_agent = "probe";
    o.connect_timeout = 500ms;
    auto c = platform::make_http_client(o);
    if (!c) return false;
    auto r = (*c)->send({platform::HttpMethod::Get, base() + "/api/health", {}, 1s});
    return r.ok() && (*r)->status() == 200;
  }

  // Does nothing without a pid file. The fixed pause gives nginx time to shut down and release its
  // ports.
  void stop_by_pid() {
    const std::string cmd = "[ -f " + q(dir_ / "nginx.pid") + " ] && kill $(cat " + q(dir_ / "nginx.pid") + ")";
    (void)std::system(cmd.c_str());
    std::this_thread::sleep_for(200ms);
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  bool running_ = false;
};

// Every test gets new directories, its own nginx and an empty list of sleeps. Members are
// destroyed in reverse order, so nginx stops while its directory still exists, and TMPDIR is
// restored before tmp is deleted.
class NginxTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir game;
  TempDir tmp;
  // Sends the temporary files of the downloads to tmp, where the tests can check that none are
  // left behind.
  ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  std::unique_ptr<Nginx> nginx;
  ContentClient client;
  std::vector<std::chrono::milliseconds> sleeps;
  bool tls = false;

  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "nginx runs on the Linux host only";
#endif
    // A missing nginx is a failure and not a skip, so that these tests cannot drop out unnoticed
    // on the host.
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_FAIL() << "nginx is not installed";
    fs::create_directories(dir.path() / "www" / "api");
    fs::create_directories(dir.path() / "www" / "files" / "RustClient_Data");
    test::write_file(dir.path() / "www" / "api" / "health", "ok");
    test::write_file(dir.path() / "www" / "api" / "manifest", "{\"small.txt\": \"00\"}");
    test::write_file(dir.path() / "www" / "files" / "small.txt", "hello");
    test::write_file(dir.path() / "www" / "files" / "RustClient_Data" / "big.bin", pattern(10 * 1024 * 1024));
    // A failure here is just remembered: the tests over plain HTTP still run, and the certificate
    // test asserts the flag itself.
    tls = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                                  q(dir.path() / "key.pem") + " -out " + q(dir.path() / "cert.pem") +
                                  " >/dev/null 2>&1")
                                     .c_str()) == 0;
    nginx = std::make_unique<Nginx>(dir.path());
    ASSERT_TRUE(nginx->start(tls)) << test::read_file(dir.path() / "error.log")
                                   << test::read_file(dir.path() / "nginx.out");
    auto c = build_content_client(LAUNCHER_VERSION);
    ASSERT_TRUE(c.ok());
    client = c.value();
    // Records the waits between tries instead of sleeping, so retries cost no time and can be
    // counted.
    client.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
  }
};

TEST_F(NginxTest, HeadLengthAndTenMebibytesInFourRanges) {
  const std::string url = file_url(nginx->base(), "RustClient_Data/big.bin");
  EXPECT_EQ(head_length(client, url), 10u * 1024 * 1024);

  std::uint64_t reported = 0;
  auto r = download_file(client, nginx->base(), game.path(), ManifestEntry{"RustClient_Data/big.bin", *md5_bytes(pattern(10 * 1024 * 1024))},
                         [&](const TransferProgress& p) { reported = p.received; });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), 10u * 1024 * 1024);
  EXPECT_EQ(test::read_file(game.path() / "RustClient_Data" / "big.bin"), pattern(10 * 1024 * 1024));
  EXPECT_EQ(reported, 10u * 1024 * 1024);
  const std::string log = nginx->access_log();
  // 10485760 bytes in four parts make 2621440 each: the second starts at 2621440 and the last ends
  // at 10485759, since both ends of a range are included.
  for (const char* range : {"[bytes=0-2621439] 206 2621440", "[bytes=2621440-5242879] 206 2621440",
                            "[bytes=5242880-7864319] 206 2621440", "[bytes=7864320-10485759] 206 2621440"})
    EXPECT_NE(log.find("GET /files/RustClient_Data/big.bin " + std::string(range)), std::string::npos)
        << range << "\n" << log;
  // The temporary folder itself stays, but no partial file may be left in it.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "KestLauncher"));
}

TEST_F(NginxTest, MissingFileIs404Everywhere) {
  auto text = get_text(client, file_url(nginx->base(), "nope.dll"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Сервер вернул HTTP 404 Not Found");
  EXPECT_FALSE(head_length(client, file_url(nginx->base(), "nope.dll")));

  auto r = download_file(client, nginx->base(), game.path(), ManifestEntry{"BepInEx/plugins/nope.dll", "0"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 404 Not Found");
  // Nothing clears the list during a test, so this counts the waits of all three calls together.
  EXPECT_EQ(sleeps.size(), 7u);
  EXPECT_FALSE(fs::exists(game.path() / "BepInEx" / "plugins" / "nope.dll"));
}

TEST_F(NginxTest, ConnectRedirectAndUntrustedCertificate) {
  ASSERT_TRUE(tls) << "openssl could not make the test certificate";
  // The self-signed HTTPS candidate fails like any other; the next base works.
  auto conn = connect_content_server(client, std::vector<std::string>{nginx->tls_base(), nginx->base()},
                                     PublisherTrust{});
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->base, nginx->base());
  EXPECT_EQ(conn->manifest, "{\"small.txt\": \"00\"}");
  auto tls_only = connect_content_server(client, std::vector<std::string>{nginx->tls_base()}, PublisherTrust{});
  ASSERT_FALSE(tls_only.ok());
  // rfind with position 0 tests for a prefix. The text after it comes from the TLS library and is
  // not fixed here.
  EXPECT_EQ(tls_only.error().rfind("Нет связи с сервером обновлений. " + nginx->tls_base() + ": ", 0), 0u);

  auto redirected = get_bytes_with_retries(client, nginx->base() + "/old");
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(redirected.value(), "hello");
}

// Breaks the bodies of the first `times` GETs after `after` bytes, as a lost
// connection would, on the client's side of a real server.
class BreakingHttp final : public platform::HttpClient {
 public:
  BreakingHttp(std::shared_ptr<platform::HttpClient> inner, int times, std::uint64_t after)
      : inner_(std::move(inner)), left_(times), after_(after) {}
  Result<std::unique_ptr<platform::HttpResponse>> send(const platform::HttpRequest& request) override {
    auto r = inner_->send(request);
    // The order matters: failed sends and requests other than GET return before the counter is
    // touched. fetch_sub gives the old value, so with times = 1 the first GET sees 1 and is
    // broken, and the second sees 0 and passes through.
    if (!r || request.method != platform::HttpMethod::Get || left_.fetch_sub(1) <= 0) return r;
    return std::unique_ptr<platform::HttpResponse>(std::make_unique<Broken>(std::move(*r), after_));
  }

 private:
  class Broken final : public platform::HttpResponse {
   public:
    Broken(std::unique_ptr<platform::HttpResponse> inner, std::uint64_t after)
        : inner_(std::move(inner)), left_(after) {}
    // Status, length and headers stay those of the real response, so the break shows up nowhere
    // but in read().
    int status() const override { return inner_->status(); }
    std::optional<std::uint64_t> content_length() const override { return inner_->content_length(); }
    std::optional<std::string> header(std::string_view name) const override { return inner_->header(name); }
    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
      if (left_ == 0) return fail("connection lost (test)");
      // The read is capped at what is left, so exactly `after` bytes arrive before the error. A
      // shorter body ends normally, because left_ then does not reach 0.
      auto n = inner_->read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_)));
      if (n) left_ -= *n;
      return n;
    }

   private:
    std::unique_ptr<platform::HttpResponse> inner_;
    std::uint64_t left_;
  };

  std::shared_ptr<platform::HttpClient> inner_;
  // Atomic because ranges may be requested from several threads at once.
  std::atomic<int> left_;
  std::uint64_t after_;
};

TEST_F(NginxTest, DeltaAndResumedTriesAgainstNginx) {
  // Delta: the old version in the game folder, the index under /blocks/.
  const std::string old_file = pattern(3 * 1024 * 1024);
  std::string new_file = old_file;
  // These 15 bytes shift everything behind them, so later blocks must be found in the old file at
  // other offsets. The changes lie in two 4096-byte blocks: 10000 falls in 8192-12287, and 2000000
  // in block 488, which starts at 1998848.
  new_file.insert(10000, "a few new bytes");
  new_file[2000000] ^= 1;
  test::write_file(dir.path() / "www" / "files" / "RustClient_Data" / "d.assets", new_file);
  fs::create_directories(dir.path() / "www" / "blocks" / "RustClient_Data");
  MemorySource source(new_file);
  // The index describes the new file and lies under the same relative path as the file itself.
  test::write_file(dir.path() / "www" / "blocks" / "RustClient_Data" / "d.assets",
                   encode_block_index(*build_block_index(source)));
  fs::create_directories(game.path() / "RustClient_Data");
  test::write_file(game.path() / "RustClient_Data" / "d.assets", old_file);
  auto delta = download_file(client, nginx->base(), game.path(),
                             ManifestEntry{"RustClient_Data/d.assets", *md5_bytes(new_file)}, {});
  ASSERT_TRUE(delta.ok()) << delta.error();
  EXPECT_EQ(test::read_file(game.path() / "RustClient_Data" / "d.assets"), new_file);
  std::string log = nginx->access_log();
  EXPECT_NE(log.find("GET /blocks/RustClient_Data/d.assets [-] 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("GET /files/RustClient_Data/d.assets [bytes=8192-12287] 206 4096"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /files/RustClient_Data/d.assets [bytes=1998848-2002943] 206 4096"), std::string::npos)
      << log;
  // Without a range the whole file would have been sent, so this shows that the old blocks were
  // really reused.
  EXPECT_EQ(log.find("GET /files/RustClient_Data/d.assets [-]"), std::string::npos) << log;

  // Resume: one stream, then four ranges, each broken in the first try; the
  // next try asks nginx for the rest, naming the version with If-Range.
  test::write_file(dir.path() / "www" / "files" / "one.bin", pattern(1500000));
  // The first GET stops after 500000 of 1500000 bytes, so the next one must ask for the remaining
  // 1000000, as the log check below expects.
  client.http = std::make_shared<BreakingHttp>(client.http, 1, 500000);
  ASSERT_TRUE(download_file(client, nginx->base(), game.path(), ManifestEntry{"one.bin", *md5_bytes(pattern(1500000))}, {}).ok());
  EXPECT_EQ(test::read_file(game.path() / "one.bin"), pattern(1500000));
  log = nginx->access_log();
  EXPECT_NE(log.find("GET /files/one.bin [bytes=500000-] 206 1000000"), std::string::npos) << log;

  auto plain = build_content_client(LAUNCHER_VERSION);
  // Wraps a newly built client, so that the breakers do not stack. Each range loses its connection
  // after 100000 bytes: the second goes on at 2621440 + 100000 = 2721440 with 2521440 bytes to
  // come.
  client.http = std::make_shared<BreakingHttp>(plain->http, 5, 100000);
  ASSERT_TRUE(download_file(client, nginx->base(), game.path(), ManifestEntry{"RustClient_Data/big.bin", *md5_bytes(pattern(10 * 1024 * 1024))}, {}).ok());
  EXPECT_EQ(test::read_file(game.path() / "RustClient_Data" / "big.bin"), pattern(10 * 1024 * 1024));
  log = nginx->access_log();
  for (const char* range : {"[bytes=100000-2621439] 206 2521440", "[bytes=2721440-5242879] 206 2521440",
                            "[bytes=5342880-7864319] 206 2521440", "[bytes=7964320-10485759] 206 2521440"})
    EXPECT_NE(log.find("GET /files/RustClient_Data/big.bin " + std::string(range)), std::string::npos)
        << range << "\n" << log;

  // A file that changed between the tries is fetched whole again.
  test::write_file(dir.path() / "www" / "files" / "two.bin", pattern(1500000));
  client.http = std::make_shared<BreakingHttp>(plain->http, 1, 500000);
  // Runs between two tries. Moving the file time changes the Last-Modified and ETag that nginx
  // sends, while size and content stay the same, so the client has to notice the change by these
  // headers.
  client.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    const fs::path f = dir.path() / "www" / "files" / "two.bin";
    fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(2));
  };
  ASSERT_TRUE(download_file(client, nginx->base(), game.path(), ManifestEntry{"two.bin", *md5_bytes(pattern(1500000))}, {}).ok());
  EXPECT_EQ(test::read_file(game.path() / "two.bin"), pattern(1500000));
  log = nginx->access_log();
  // Two whole GETs; nginx logs what it sent, so the first, broken by the client,
  // may show fewer bytes.
  std::size_t whole = 0;
  // Stepping one character past each match finds the next one, and the loop ends when find returns
  // npos.
  for (std::size_t at = 0; (at = log.find("GET /files/two.bin [-] 200 ", at)) != std::string::npos; ++at) ++whole;
  EXPECT_EQ(whole, 2u) << log;
  // The partial data belongs to another version of the file, so no try may ask for just the rest.
  EXPECT_EQ(log.find("GET /files/two.bin [bytes="), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(tmp.path() / "KestLauncher"));
}

}  // namespace
}  // namespace kest
