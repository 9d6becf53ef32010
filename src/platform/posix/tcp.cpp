/*
 * Wraps blocking IPv4 loopback sockets for both ends of a stream. A listener is bound first, then
 * accept() polls for a limited time and hands out connections that own their descriptor;
 * connect_loopback() makes the same kind of object from the client side. Both ends turn off
 * Nagle's delay so that small writes leave at once.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kest::platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

bool poll_in(int fd, std::chrono::milliseconds timeout) {
  // poll reports errors and hang-ups without being asked, so a broken connection also counts as
  // readable.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

Result<TcpConnection> TcpConnection::connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  // From here c owns the descriptor, so the error return below closes it.
  TcpConnection c(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

bool TcpConnection::wait_readable(std::chrono::milliseconds timeout) {
  if (!valid()) return true;
  return poll_in(fd_of(handle_.get()), timeout);
}

Result<std::size_t> TcpConnection::recv(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(handle_.get()), buffer, capacity, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

Status TcpConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(fd_of(handle_.get()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void TcpConnection::shutdown_send() {
  if (valid()) ::shutdown(fd_of(handle_.get()), SHUT_WR);
}

void TcpConnection::reset() {
  if (!valid()) return;
  // Lingering on with a zero timeout makes close drop unsent data and send a reset instead of the
  // normal end of stream.
  linger l{1, 0};
  ::setsockopt(fd_of(handle_.get()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

Result<TcpServerSocket> TcpServerSocket::listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  // For port 0 the system picked one; reading the address back gives port() the real number.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TcpServerSocket l;
  l.handle_.reset(fd);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Result<std::optional<TcpConnection>> TcpServerSocket::accept(std::chrono::milliseconds timeout) {
  if (!handle_.valid()) return fail("listener closed");
  if (!poll_in(fd_of(handle_.get()), timeout)) return std::optional<TcpConnection>{};
  const int fd = ::accept4(fd_of(handle_.get()), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A peer may give up between poll and accept; that counts as no connection, so the caller can
    // try again.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return std::optional<TcpConnection>{};
    return fail(errno_text(errno));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::optional<TcpConnection>(TcpConnection(fd));
}

}  // namespace kest::platform
