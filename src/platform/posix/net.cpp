/*
 * Resolves host names, sends and receives UDP datagrams, and probes whether a TCP peer accepts
 * connections. Endpoints are converted to and from sockaddr at the edge of each system call, and
 * failures come back as the system's error text. Calls interrupted by a signal are resumed rather
 * than reported. A UDP receive that runs into the timeout from set_timeouts is no error but an
 * empty optional, while the TCP probe enforces its own deadline with poll.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/socket_address.h"

namespace kest::platform {

namespace {

std::string errno_text(int code) { return system_error_text(static_cast<std::uint32_t>(code)); }

Result<IpEndpoint> local_endpoint_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(errno_text(errno));
  auto e = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!e) return fail("unknown address family");
  return *e;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  // A zero timeval would mean no timeout at all, so anything below 1 ms is raised to 1 ms. For
  // example, 2500 ms becomes 2 s and 500000 µs.
  if (ms.count() < 1) ms = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Waits for the events on one descriptor until the deadline; restarts after signals.
// Returns the revents, 0 on timeout, -1 on error (errno set).
int poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass so that signals do not stretch the wait: with 200 ms allowed and a
    // signal after 150 ms, the next poll gets about 50 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever; zero still checks the descriptor once.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return p.revents;
  }
}

}  // namespace

Result<std::vector<IpEndpoint>> resolve(const std::string& host, std::uint16_t port) {
  if (host.empty()) return fail("empty host name");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // EAI_SYSTEM means the real cause is in errno; the other codes have their own texts.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc)));
  std::vector<IpEndpoint> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Addresses of a family from_sockaddr does not know are skipped, so the result can be an empty
    // list without being an error.
    if (auto e = from_sockaddr(ai->ai_addr)) {
      // No service was given to getaddrinfo, so its entries carry no port and the caller's is
      // filled in.
      e->port = port;
      out.push_back(*e);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// ---- UDP ----------------------------------------------------------------------

Result<UdpSocket> UdpSocket::bind(const IpEndpoint& local) {
  int fd = ::socket(local.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  UdpSocket s(fd);
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno_text(errno));
  return s;
}

Status UdpSocket::set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  const int fd = static_cast<int>(handle_.get());
  timeval r = to_timeval(receive);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return fail(errno_text(errno));
  timeval s = to_timeval(send);
  // If this second call fails, the receive timeout set above stays in force.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0) return fail(errno_text(errno));
  return {};
}

Status UdpSocket::connect(const IpEndpoint& peer) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(peer, ss);
  // On a datagram socket this sends nothing: it fixes the peer that send addresses and limits
  // receiving to datagrams from that peer.
  if (::connect(static_cast<int>(handle_.get()), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return fail(errno_text(errno));
  return {};
}

Status UdpSocket::send(std::span<const std::uint8_t> bytes) {
  for (;;) {
    // Has no destination of its own, so connect must have succeeded before. An empty span sends an
    // empty datagram, and its n of 0 counts as success.
    ssize_t n = ::send(static_cast<int>(handle_.get()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (static_cast<std::size_t>(n) != bytes.size()) return fail("datagram sent in part");
    return {};
  }
}

Status UdpSocket::send_to(std::span<const std::uint8_t> bytes, const IpEndpoint& to) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(to, ss);
  for (;;) {
    ssize_t n = ::sendto(static_cast<int>(handle_.get()), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (static_cast<std::size_t>(n) != bytes.size()) return fail("datagram sent in part");
    return {};
  }
}

Result<std::optional<std::size_t>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Without MSG_TRUNC the length is what was copied: a longer datagram is cut.
    ssize_t n = ::recv(static_cast<int>(handle_.get()), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // The receive timeout expired. This differs from an empty datagram, which yields an optional
    // holding 0.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<std::size_t>();
    if (n < 0) return fail(errno_text(errno));
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::receive_from(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage ss{};
    // recvfrom overwrites len with the size of the sender's address, so it is set afresh for each
    // attempt.
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(static_cast<int>(handle_.get()), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<Datagram>();
    if (n < 0) return fail(errno_text(errno));
    auto from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    if (!from) return fail("unknown address family");
    return std::optional<Datagram>(Datagram{static_cast<std::size_t>(n), *from});
  }
}

Result<IpEndpoint> UdpSocket::local_endpoint() const { return local_endpoint_of(static_cast<int>(handle_.get())); }

// ---- TCP ----------------------------------------------------------------------

Status tcp_connect_probe(const IpEndpoint& peer, std::chrono::milliseconds timeout) {
  // Fixed before the socket is made, so the whole attempt shares one time budget.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(peer.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(peer, ss);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = errno;
    // In both cases the connection attempt goes on in the background, so the code waits for its
    // end instead of calling connect again.
    if (err == EINPROGRESS || err == EINTR) {
      int ev = poll_until(fd, POLLOUT, deadline);
      if (ev < 0) {
        err = errno;
      } else if (ev == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t elen = sizeof err;
        // Writability only says the attempt has ended. SO_ERROR tells how: 0 when connected, or
        // for example ECONNREFUSED when the peer turned it down.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      }
    }
  }
  ::close(fd);
  if (err != 0) return fail(errno_text(err));
  return {};
}

}  // namespace kest::platform
