/*
 * Implements host lookup, UDP sockets and a timed TCP connection test on Winsock. Endpoints are
 * turned into socket addresses before a system call and back after it, and failures come back as
 * system error text. A UDP receive that times out is a success with an empty optional, so callers
 * can tell it from a real error. Lookup, bind and the TCP probe check that Winsock is ready first;
 * the other UDP methods work on a socket that bind has already made.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>

#include "platform/process.h"
#include "platform/socket_address.h"
#include "platform/win32/utf.h"
#include "platform/win32/winsock.h"

namespace kest::platform {

namespace {

std::string wsa_text(int code) { return system_error_text(static_cast<std::uint32_t>(code)); }
std::string last_wsa_text() { return wsa_text(WSAGetLastError()); }

SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

// Asks the system for the address actually bound, so after a bind to port 0 this gives the port
// that was assigned. sockaddr_storage has room for either IP family.
Result<IpEndpoint> local_endpoint_of(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(last_wsa_text());
  auto e = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!e) return fail("unknown address family");
  return *e;
}

// Converts to the DWORD that socket timeouts take. Zero would mean waiting forever, so 0 ms or
// less becomes 1 ms, and the upper clamp keeps long durations from wrapping in the cast.
DWORD to_dword_ms(std::chrono::milliseconds ms) {
  if (ms.count() < 1) return 1;
  if (ms.count() > 0x7fffffff) return 0x7fffffff;
  return static_cast<DWORD>(ms.count());
}

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and
// tv_usec 500000. A negative duration becomes zero, which makes select return at once.
timeval to_timeval(std::chrono::milliseconds ms) {
  if (ms.count() < 0) ms = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms.count() / 1000);
  tv.tv_usec = static_cast<long>((ms.count() % 1000) * 1000);
  return tv;
}

// Whether a datagram socket reports an ICMP "port unreachable" for an earlier send
// as WSAECONNRESET on its next receive.
void report_udp_resets(SOCKET s, bool on) {
  BOOL value = on ? TRUE : FALSE;
  DWORD returned = 0;
  // The result is ignored: if the call fails, the socket merely keeps the reporting it had.
  WSAIoctl(s, SIO_UDP_CONNRESET, &value, sizeof value, nullptr, 0, &returned, nullptr, nullptr);
}

Status set_non_blocking(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return fail(last_wsa_text());
  return {};
}

}  // namespace

Result<std::vector<IpEndpoint>> resolve(const std::string& host, std::uint16_t port) {
  if (host.empty()) return fail("empty host name");
  if (!win32::winsock_ready()) return fail("Winsock is not available");
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ADDRINFOW* list = nullptr;
  const std::wstring whost = win32::widen(host);
  int rc = GetAddrInfoW(whost.c_str(), nullptr, &hints, &list);
  // GetAddrInfoW returns its error code directly, so the text is made from rc and not from the
  // last error.
  if (rc != 0) return fail(wsa_text(rc));
  std::vector<IpEndpoint> out;
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Addresses that from_sockaddr cannot convert are skipped, so a successful lookup can still
    // give an empty list. The port is filled in here because no service name was passed to the
    // lookup.
    if (auto e = from_sockaddr(ai->ai_addr)) {
      e->port = port;
      out.push_back(*e);
    }
  }
  FreeAddrInfoW(list);
  return out;
}

// ---- UDP ----------------------------------------------------------------------

Result<UdpSocket> UdpSocket::bind(const IpEndpoint& local) {
  if (!win32::winsock_ready()) return fail("Winsock is not available");
  SOCKET s = ::socket(local.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail(last_wsa_text());
  UdpSocket u(static_cast<std::intptr_t>(s));
  // An unconnected socket serves many peers: one peer's ICMP error must not fail
  // the next receive (POSIX never reports it on an unconnected socket either).
  report_udp_resets(s, false);
  sockaddr_storage ss;
  int len = to_sockaddr(local, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(last_wsa_text());
  return u;
}

// Sets the two limits one after the other; if the second call fails, the new receive timeout stays
// in force.
Status UdpSocket::set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  DWORD r = to_dword_ms(receive);
  if (setsockopt(sock(handle_.get()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r) != 0)
    return fail(last_wsa_text());
  DWORD s = to_dword_ms(send);
  if (setsockopt(sock(handle_.get()), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&s), sizeof s) != 0)
    return fail(last_wsa_text());
  return {};
}

// On a datagram socket this sends nothing: it fixes the peer for send and limits receive to
// datagrams from that address.
Status UdpSocket::connect(const IpEndpoint& peer) {
  sockaddr_storage ss;
  int len = to_sockaddr(peer, ss);
  if (::connect(sock(handle_.get()), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(last_wsa_text());
  // With one peer, its refusal is worth reporting, as POSIX does for a connected socket.
  report_udp_resets(sock(handle_.get()), true);
  return {};
}

Status UdpSocket::send(std::span<const std::uint8_t> bytes) {
  int n = ::send(sock(handle_.get()), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
  if (n == SOCKET_ERROR) return fail(last_wsa_text());
  if (static_cast<std::size_t>(n) != bytes.size()) return fail("datagram sent in part");
  return {};
}

Status UdpSocket::send_to(std::span<const std::uint8_t> bytes, const IpEndpoint& to) {
  sockaddr_storage ss;
  int len = to_sockaddr(to, ss);
  int n = ::sendto(sock(handle_.get()), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                   reinterpret_cast<sockaddr*>(&ss), len);
  if (n == SOCKET_ERROR) return fail(last_wsa_text());
  if (static_cast<std::size_t>(n) != bytes.size()) return fail("datagram sent in part");
  return {};
}

Result<std::optional<std::size_t>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  int n = ::recv(sock(handle_.get()), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
  if (n == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    // An empty optional means nothing arrived in time, while a value of 0 means an empty datagram
    // did arrive.
    if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return std::optional<std::size_t>();
    // The buffer holds the datagram's first bytes: cut, as on POSIX.
    if (err == WSAEMSGSIZE) return std::optional<std::size_t>(buffer.size());
    return fail(wsa_text(err));
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive_from(std::span<std::uint8_t> buffer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  int n = ::recvfrom(sock(handle_.get()), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                     reinterpret_cast<sockaddr*>(&ss), &len);
  // After an error this cast holds a meaningless huge number; the branch below either returns or
  // replaces it.
  std::size_t size = static_cast<std::size_t>(n);
  if (n == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return std::optional<Datagram>();
    if (err != WSAEMSGSIZE) return fail(wsa_text(err));
    // The datagram was longer than the buffer, which is now full. The sender's address is still
    // filled in, so the cut datagram is returned like any other.
    size = buffer.size();
  }
  auto from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!from) return fail("unknown address family");
  return std::optional<Datagram>(Datagram{size, *from});
}

Result<IpEndpoint> UdpSocket::local_endpoint() const { return local_endpoint_of(sock(handle_.get())); }

// ---- TCP ----------------------------------------------------------------------

Status tcp_connect_probe(const IpEndpoint& peer, std::chrono::milliseconds timeout) {
  if (!win32::winsock_ready()) return fail("Winsock is not available");
  SOCKET s = ::socket(peer.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(last_wsa_text());
  // Holds the outcome for all paths below: 0 means connected, anything else is the Winsock code to
  // report.
  int err = 0;
  // A blocking connect would wait for the system's own limit; in non-blocking mode select can
  // apply the caller's timeout instead.
  if (Status nb = set_non_blocking(s); !nb) {
    closesocket(s);
    return nb;
  }
  sockaddr_storage ss;
  int len = to_sockaddr(peer, ss);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = WSAGetLastError();
    // This code means the connection attempt is under way. Any other code is final and skips the
    // wait.
    if (err == WSAEWOULDBLOCK) {
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      // Winsock reports a failed connection attempt in the third set and a completed one in the
      // writable set, so both are watched.
      FD_SET(s, &failed);
      timeval tv = to_timeval(timeout);
      // Winsock ignores the first argument, which is why it can be 0 here.
      int r = ::select(0, nullptr, &writable, &failed, &tv);
      if (r == SOCKET_ERROR) {
        err = WSAGetLastError();
      } else if (r == 0) {
        err = WSAETIMEDOUT;
      } else if (FD_ISSET(s, &failed)) {
        int so = 0;
        int solen = sizeof so;
        // SO_ERROR holds the reason for the failure. If it can't be read or is 0, a refusal is
        // reported, so that a failed attempt never ends with err at 0.
        err = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &solen) == 0 && so != 0
                  ? so
                  : WSAECONNREFUSED;
      } else {
        err = 0;
      }
    }
  }
  // The socket is closed on success too, since only reachability was asked for. The error code was
  // saved in err earlier, so closing cannot overwrite it.
  closesocket(s);
  if (err != 0) return fail(wsa_text(err));
  return {};
}

}  // namespace kest::platform
