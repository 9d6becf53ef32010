/*
 * Opens loopback TCP connections, as a client through connect_loopback and as a server through
 * listen_loopback and accept. Both entry points make sure Winsock is up before they create a
 * socket. The sockets stay in blocking mode, so waits with a limit are done by polling first:
 * wait_readable before recv, and a poll inside accept. Failures carry the system's text for the
 * Winsock error.
 */
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/process.h"
#include "platform/win32/winsock.h"

namespace kest::platform {

namespace {

SOCKET sock_of(std::intptr_t h) { return static_cast<SOCKET>(h); }

// Reads the thread's last Winsock error, so it must run before another socket call can replace it.
std::string wsa_text() { return system_error_text(static_cast<std::uint32_t>(WSAGetLastError())); }

// WSAPoll also counts a hang-up or an error on the socket, so true does not promise that there are
// bytes to read.
bool poll_in(SOCKET s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

}  // namespace

Result<TcpConnection> TcpConnection::connect_loopback(std::uint16_t port) {
  if (!win32::winsock_ready()) return fail("Winsock is not available");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(wsa_text());
  TcpConnection c(static_cast<std::intptr_t>(s));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(wsa_text());
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return c;
}

bool TcpConnection::wait_readable(std::chrono::milliseconds timeout) {
  // An invalid connection counts as readable, so the caller goes on to recv and fails there
  // instead of waiting again.
  if (!valid()) return true;
  return poll_in(sock_of(handle_.get()), timeout);
}

Result<std::size_t> TcpConnection::recv(char* buffer, std::size_t capacity) {
  const int cap = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
  const int n = ::recv(sock_of(handle_.get()), buffer, cap, 0);
  if (n == SOCKET_ERROR) return fail(wsa_text());
  return static_cast<std::size_t>(n);
}

Status TcpConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = bytes.size() > 0x100000 ? 0x100000 : static_cast<int>(bytes.size());
    const int n = ::send(sock_of(handle_.get()), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return fail(wsa_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void TcpConnection::shutdown_send() {
  if (valid()) ::shutdown(sock_of(handle_.get()), SD_SEND);
}

void TcpConnection::reset() {
  if (!valid()) return;
  // Lingering on with a time of zero makes the close drop unsent data and send a reset instead of
  // the normal ending.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(sock_of(handle_.get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close();
}

Result<TcpServerSocket> TcpServerSocket::listen_loopback(std::uint16_t port) {
  if (!win32::winsock_ready()) return fail("Winsock is not available");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(wsa_text());
  // Exclusive use: another program may not bind the same port under us.
  const BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
    // closesocket may replace the last error, so the text is taken first.
    std::string err = wsa_text();
    ::closesocket(s);
    return fail(err);
  }
  // With port 0 the system picks one, and getsockname tells which, so port_ holds the real number.
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  TcpServerSocket l;
  l.handle_.reset(static_cast<std::intptr_t>(s));
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Result<std::optional<TcpConnection>> TcpServerSocket::accept(std::chrono::milliseconds timeout) {
  if (!handle_.valid()) return fail("listener closed");
  if (!poll_in(sock_of(handle_.get()), timeout)) return std::optional<TcpConnection>{};
  SOCKET s = ::accept(sock_of(handle_.get()), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    // The client may be gone between the poll and accept; such passing errors look like a timeout
    // to the caller.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return std::optional<TcpConnection>{};
    return fail(system_error_text(static_cast<std::uint32_t>(err)));
  }
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return std::optional<TcpConnection>(TcpConnection(static_cast<std::intptr_t>(s)));
}

}  // namespace kest::platform
