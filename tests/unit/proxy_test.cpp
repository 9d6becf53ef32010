// The player's proxy: the rules of an Internet Options proxy list and its
// exceptions, and the HTTP client going through the proxy the system names
// (Linux: the environment's variables; Windows: Internet Options' record in
// the registry), with the tests' forwarding proxy in front of the content
// server. The requests name a loopback port nobody listens on: only a request
// that went through the proxy (which hands every request to the content
// server) gets an answer. The suites run in a network namespace of their own.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdn/content_client.h"
#include "core/version.h"
#include "platform/http.h"
#include "platform/proxy_rules.h"
#include "platform/tcp.h"
#include "support/content_server.h"
#include "support/forward_proxy.h"
#include "support/test_support.h"

namespace kest {
namespace {

using platform::proxy_bypassed;
using platform::proxy_for_scheme;

struct SchemeCase {
  const char* list;
  const char* scheme;
  std::optional<std::string> proxy;
};

TEST(ProxyRules, ProxyForScheme) {
  const SchemeCase cases[] = {
      {"proxy.corp:3128", "http", "proxy.corp:3128"},
      {"proxy.corp:3128", "https", "proxy.corp:3128"},
      {"http://proxy.corp:3128/", "http", "proxy.corp:3128"},
      {"http=a:1;https=b:2", "http", "a:1"},
      {"http=a:1;https=b:2", "https", "b:2"},
      {"HTTPS=b:2 http=a:1", "https", "b:2"},
      {"http=a:1", "https", std::nullopt},
      {"socks=s:1080", "http", std::nullopt},
      {"c:3;https=b:2", "https", "b:2"},
      {"c:3;https=b:2", "http", "c:3"},
      {"http=http://a:1", "http", "a:1"},
      {"", "http", std::nullopt},
      {" ; ", "http", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_for_scheme(c.list, c.scheme), c.proxy) << "list \"" << c.list << "\", " << c.scheme;
}

struct BypassCase {
  const char* host;
  const char* list;
  bool direct;
};

TEST(ProxyRules, Exceptions) {
  const BypassCase cases[] = {
      {"mirror.example", "", false},
      {"mirror.example", "mirror.example", true},
      {"MIRROR.example", "mirror.EXAMPLE", true},
      {"a.mirror.example", "*.mirror.example", true},
      {"mirror.example", "*.mirror.example", false},
      {"amirror.example", "*.mirror.example", false},
      {"10.1.2.3", "10.*", true},
      {"110.1.2.3", "10.*", false},
      {"intranet", "<local>", true},
      {"intranet.corp", "<local>", false},
      {"mirror.example", "other.example; mirror.example", true},
      {"mirror.example", "other.example,mirror.example", true},
      {"mirror.example", "http://mirror.example:9080", true},
      {"mirror.example", "mirror", false},
      // Loopback goes direct unless the list takes that back.
      {"127.0.0.1", "", true},
      {"127.8.9.10", "", true},
      {"localhost", "", true},
      {"[::1]", "", true},
      {"::1", "", true},
      {"127.0.0.1", "<-loopback>", false},
      {"localhost", "<-loopback>;other", false},
      {"127.0.0.1", "<-loopback>;127.0.0.1", true},
      {"127.example", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_bypassed(c.host, c.list), c.direct) << "host " << c.host << ", list \"" << c.list << "\"";
}

#ifdef _WIN32

// Internet Options' connection record, cleared for the test and put back after
// it (the suite runs in a private copy of the Wine prefix).
class SystemProxy : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  std::optional<std::string> saved;
  test::TempDir dir;
  std::unique_ptr<test::ContentServer> server;

  void SetUp() override {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      std::string bytes(size, '\0');
      if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, bytes.data(), &size) ==
          ERROR_SUCCESS)
        saved = bytes.substr(0, size);
    }
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    server = std::make_unique<test::ContentServer>(dir.path());
  }
  void TearDown() override {
    if (saved)
      RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_BINARY, saved->data(), static_cast<DWORD>(saved->size()));
    else
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
  }

  // "Use a proxy server" on, with the exceptions, as Internet Options records it:
  // a header, a change counter, the flags (direct | proxy), then the proxy, the
  // exceptions and the setup script's address, each a length and its bytes.
  static void use_proxy(const std::string& proxy, const std::string& exceptions) {
    std::string record;
    const auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    u32(0x46);
    u32(1);
    u32(3);
    u32(static_cast<std::uint32_t>(proxy.size()));
    record += proxy;
    u32(static_cast<std::uint32_t>(exceptions.size()));
    record += exceptions;
    u32(0);
    record.append(32, '\0');
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_BINARY, record.data(),
                              static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }

  static std::uint16_t closed_port() {
    auto probe = platform::TcpServerSocket::listen_loopback(0);
    EXPECT_TRUE(probe.ok());
    return probe->port();
  }

  // A new client reads the settings anew.
  static std::shared_ptr<platform::HttpClient> client() {
    auto made = platform::make_http_client(platform::HttpClientOptions{"KestLauncher/test"});
    EXPECT_TRUE(made.ok());
    return made.value();
  }
};

struct OptionsCase {
  const char* name;
  std::optional<std::string> proxy;  // "{proxy}" stands for the proxy's address
  std::string exceptions;
  bool through_proxy;  // else direct, which the closed port refuses
};

TEST_F(SystemProxy, RequestsTakeTheProxyOfInternetOptions) {
  const OptionsCase cases[] = {
      {"nothing set", std::nullopt, "", false},
      {"the proxy, loopback included", "{proxy}", "<-loopback>", true},
      {"the proxy: loopback goes direct", "{proxy}", "", false},
      {"the proxy for http", "http={proxy};https=127.0.0.1:1", "<-loopback>", true},
      {"a proxy for https only", "https={proxy}", "<-loopback>", false},
      {"the exceptions name the server", "{proxy}", "<-loopback>;127.0.0.*", false},
      {"the exceptions name another", "{proxy}", "<-loopback>;mirror.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForwardProxy proxy(server->port());
    if (c.proxy) {
      std::string setting = *c.proxy;
      setting.replace(setting.find("{proxy}"), 7, proxy.address());
      use_proxy(setting, c.exceptions);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/health";
    auto response = client()->send({platform::HttpMethod::Get, url, {}, {}});
    EXPECT_EQ(response.ok(), c.through_proxy) << (response ? std::string("answered") : response.error());
    if (response) {
      EXPECT_EQ(response.value()->status(), 200);
    }
    const auto seen = proxy.requests();
    if (c.through_proxy) {
      ASSERT_EQ(seen.size(), 1u);
      // Wine's WinHTTP sends the path and a Host header, Windows' the whole URL.
      EXPECT_TRUE(seen[0] == "GET /api/health HTTP/1.1" || seen[0] == "GET " + url + " HTTP/1.1") << seen[0];
    } else {
      EXPECT_TRUE(seen.empty()) << seen[0];
    }
  }
}

TEST_F(SystemProxy, ProxyThatWantsASignInEndsTheRequestWithItsCode) {
  test::ForwardProxy proxy(server->port());
  proxy.require_credentials(true);
  use_proxy(proxy.address(), "<-loopback>");
  auto response = client()->send(
      {platform::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/health", {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.code(), ErrorCode::ProxyAuthRequired) << response.error();
  EXPECT_EQ(response.error(), platform::proxy_sign_in_error(proxy.address()).text);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

#else

// The proxy variables this test sets, cleared for the test and put back after it.
class SystemProxy : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::optional<std::string>> saved;
  test::TempDir dir;
  std::unique_ptr<test::ContentServer> server;

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    server = std::make_unique<test::ContentServer>(dir.path());
    server->set_manifest("{}");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // A loopback port nobody listens on.
  static std::uint16_t closed_port() {
    auto probe = platform::TcpServerSocket::listen_loopback(0);
    EXPECT_TRUE(probe.ok());
    return probe->port();
  }

  static std::shared_ptr<platform::HttpClient> client() {
    auto made = platform::make_http_client(platform::HttpClientOptions{"KestLauncher/test"});
    EXPECT_TRUE(made.ok());
    return made.value();
  }
};

struct RouteCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> variables;  // "{proxy}" stands for the proxy's URL
  bool to_closed_port;  // the URL names the closed port, else the content server itself
  bool answered;
  bool through_proxy;
};

TEST_F(SystemProxy, RequestsTakeTheProxyTheVariablesName) {
  const RouteCase cases[] = {
      {"no proxy: the closed port refuses", {}, true, false, false},
      {"http_proxy", {{"http_proxy", "{proxy}"}}, true, true, true},
      {"all_proxy", {{"all_proxy", "{proxy}"}}, true, true, true},
      {"ALL_PROXY", {{"ALL_PROXY", "{proxy}"}}, true, true, true},
      {"https_proxy does not take http", {{"https_proxy", "{proxy}"}}, true, false, false},
      {"no_proxy names the server", {{"http_proxy", "{proxy}"}, {"no_proxy", "127.0.0.1"}}, false, true, false},
      {"no_proxy names another", {{"http_proxy", "{proxy}"}, {"no_proxy", "mirror.example"}}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForwardProxy proxy(server->port());
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : c.variables) {
      const std::string v = std::string(value) == "{proxy}" ? "http://" + proxy.address() : value;
      ::setenv(name, v.c_str(), 1);
    }
    const std::string origin =
        c.to_closed_port ? "http://127.0.0.1:" + std::to_string(closed_port()) : server->base_url();
    const int before = server->count("GET", "/api/health");
    auto response = client()->send({platform::HttpMethod::Get, origin + "/api/health", {}, {}});
    EXPECT_EQ(response.ok(), c.answered) << (response ? std::string("answered") : response.error());
    if (response) {
      EXPECT_EQ(response.value()->status(), 200);
      EXPECT_EQ(server->count("GET", "/api/health"), before + 1);
    }
    const auto seen = proxy.requests();
    if (c.through_proxy) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], "GET " + origin + "/api/health HTTP/1.1");
    } else {
      EXPECT_TRUE(seen.empty()) << seen[0];
    }
  }
}

// A tunnel's "200 Connection established" is the proxy's, not the server's
// answer: behind it this test has a server that hangs up at once, so the TLS
// handshake fails and the request with it.
TEST_F(SystemProxy, TunnelAnswerIsNotTheServers) {
  auto listener = platform::TcpServerSocket::listen_loopback(0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  std::atomic<bool> done{false};
  std::thread hang_up([&] {
    while (!done) {
      auto accepted = listener->accept(std::chrono::milliseconds(50));
      if (!accepted) return;
      if (*accepted) accepted->value().close();
    }
  });
  test::ForwardProxy proxy(listener->port());
  ::setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
  const std::string authority = "127.0.0.1:" + std::to_string(closed_port());
  auto response = client()->send({platform::HttpMethod::Get, "https://" + authority + "/api/health", {}, {}});
  EXPECT_FALSE(response.ok()) << "status " << response.value()->status();
  const auto seen = proxy.requests();
  EXPECT_EQ(seen, std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});
  done = true;
  hang_up.join();
}

struct SignInCase {
  const char* variable;
  const char* scheme;
};

TEST_F(SystemProxy, ProxyThatWantsASignInEndsTheRequestWithItsCode) {
  const SignInCase cases[] = {{"http_proxy", "http"}, {"https_proxy", "https"}, {"all_proxy", "https"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    test::ForwardProxy proxy(server->port());
    proxy.require_credentials(true);
    for (const char* name : kNames) ::unsetenv(name);
    const std::string proxy_url = "http://" + proxy.address();
    ::setenv(c.variable, proxy_url.c_str(), 1);
    const std::string url =
        std::string(c.scheme) + "://127.0.0.1:" + std::to_string(closed_port()) + "/api/health";
    auto response = client()->send({platform::HttpMethod::Get, url, {}, {}});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.code(), ErrorCode::ProxyAuthRequired) << response.error();
    EXPECT_EQ(response.error(), platform::proxy_sign_in_error(proxy_url).text);
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

// The update's first step reports the proxy's demand first, with its code.
TEST_F(SystemProxy, ConnectingThroughAProxyThatWantsASignIn) {
  test::ForwardProxy proxy(server->port());
  proxy.require_credentials(true);
  const std::string proxy_url = "http://" + proxy.address();
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  auto built = build_content_client(LAUNCHER_VERSION);
  ASSERT_TRUE(built.ok()) << built.error();
  const std::string first = "http://127.0.0.1:" + std::to_string(closed_port());
  auto connected = connect_content_server(*built, std::vector<std::string>{first}, PublisherTrust{});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.code(), ErrorCode::ProxyAuthRequired);
  const std::string expected_start = platform::proxy_sign_in_error(proxy_url).text + " Нет связи с сервером обновлений. ";
  EXPECT_EQ(connected.error(), expected_start + first + ": HTTP 407");

  // The same proxy letting requests through: the server is reached.
  proxy.require_credentials(false);
  auto through = connect_content_server(*built, std::vector<std::string>{first}, PublisherTrust{});
  ASSERT_TRUE(through.ok()) << through.error();
  EXPECT_EQ(through->base, first);
  EXPECT_EQ(through->manifest, "{}");
}

#endif

}  // namespace
}  // namespace kest
