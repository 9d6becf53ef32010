// Sockets: IPv4/IPv6 endpoints, name resolution, UDP with timeouts and a TCP
// connect probe. Every call is blocking and bounded by the timeouts it is given
// (TCP listening lives in platform/tcp.h). Windows: Winsock 2, started once per process on first use
// (thread-safe) and left running until the process ends.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/unique_handle.h"

namespace kest::platform {

struct IpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // an IPv4 address uses the first four bytes
  std::uint16_t port = 0;

  static IpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  bool operator==(const IpEndpoint&) const = default;
};

// "1.2.3.4:5" or "[::1]:5".
std::string to_string(const IpEndpoint& endpoint);

// True for 127.0.0.0/8 and ::1.
bool is_loopback(const IpEndpoint& endpoint);

// Every address of the host (a name or a numeric address) with the port, in the
// order the system gives them. An empty host is an error, never "this machine".
Result<std::vector<IpEndpoint>> resolve(const std::string& host, std::uint16_t port);

// A UDP socket. Closed when the object goes away.
class UdpSocket {
 public:
  UdpSocket() = default;

  // A new socket bound to the local endpoint (port 0: the system chooses one).
  static Result<UdpSocket> bind(const IpEndpoint& local);

  bool is_open() const { return handle_.valid(); }
  void close() { handle_.reset(); }

  // Receive and send timeouts. A zero or negative value is taken as 1 ms, never as
  // "wait forever".
  Status set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send);

  // Fixes the peer: send() goes there and receive() takes datagrams from it only.
  Status connect(const IpEndpoint& peer);

  Status send(std::span<const std::uint8_t> bytes);
  Status send_to(std::span<const std::uint8_t> bytes, const IpEndpoint& to);

  // One datagram into the buffer; its length, or nullopt when the receive timeout
  // passed first. A datagram longer than the buffer is cut to the buffer's length
  // on both systems.
  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer);

  struct Datagram {
    std::size_t size = 0;
    IpEndpoint from;
  };
  Result<std::optional<Datagram>> receive_from(std::span<std::uint8_t> buffer);

  Result<IpEndpoint> local_endpoint() const;

 private:
  explicit UdpSocket(std::intptr_t handle) : handle_(handle) {}
  SocketHandle handle_;
};

// Opens a TCP connection to the peer, waiting at most the timeout, and closes it at
// once. Ok when the connection was made.
Status tcp_connect_probe(const IpEndpoint& peer, std::chrono::milliseconds timeout);

}  // namespace kest::platform
