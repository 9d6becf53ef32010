// Minimal TCP sockets on loopback: listen, accept with a timeout, connect, and a
// connected stream. The launcher itself never listens; the test content server,
// the test proxy and the benchmarks are built on this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/unique_handle.h"

namespace kest::platform {

class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}

  // A connection to 127.0.0.1:port.
  static Result<TcpConnection> connect_loopback(std::uint16_t port);

  bool valid() const { return handle_.valid(); }
  // True when a read would not block (data, end of stream or an error).
  bool wait_readable(std::chrono::milliseconds timeout);
  // Bytes read; 0 when the peer closed its side.
  Result<std::size_t> recv(char* buffer, std::size_t capacity);
  Status send_all(std::string_view bytes);
  // Ends the sending side; the peer reads the end of the stream.
  void shutdown_send();
  // Abortive close: the peer sees a connection reset.
  void reset();
  void close() { handle_.reset(); }

 private:
  SocketHandle handle_;
};

class TcpServerSocket {
 public:
  TcpServerSocket() = default;

  // Listens on 127.0.0.1; port 0 picks a free port.
  static Result<TcpServerSocket> listen_loopback(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Waits up to `timeout` for a connection; nullopt when none arrived.
  Result<std::optional<TcpConnection>> accept(std::chrono::milliseconds timeout);
  void close() { handle_.reset(); }

 private:
  SocketHandle handle_;
  std::uint16_t port_ = 0;
};

}  // namespace kest::platform
