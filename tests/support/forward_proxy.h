// A small HTTP proxy for the tests, on 127.0.0.1. Whatever server a request
// names (in absolute form, "GET http://host:port/path HTTP/1.1", or by its Host
// header), it is passed to one upstream server on 127.0.0.1: a test can name a
// server that nothing answers directly, so only a request that went through the
// proxy gets an answer. CONNECT opens a tunnel to the same upstream. Asked to,
// the proxy answers every request with 407 instead, as one that wants a user
// name and password.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace kest::test {

class ForwardProxy {
 public:
  // Listens on `port` (0: any free one). A log file, when given, receives each
  // request line as it arrives.
  explicit ForwardProxy(std::uint16_t upstream_port, std::uint16_t port = 0,
                        std::optional<std::filesystem::path> log_file = std::nullopt);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}"
  std::string address() const;
  // Every request is answered 407 with "Proxy-Authenticate: Basic" while on.
  void require_credentials(bool on) { credentials_ = on; }
  // The request lines received so far ("GET http://127.0.0.1:1/api/health HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(platform::TcpConnection client);
  void record(const std::string& line);

  std::uint16_t upstream_;
  std::optional<std::filesystem::path> log_file_;
  platform::TcpServerSocket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> credentials_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kest::test
