// delay-proxy: a TCP relay that puts a network's latency between a client and a
// server on one machine. Every byte, in both directions, reaches the other side
// a fixed one-way delay after it arrived; a new connection pays the round trip of
// its handshake before its first byte goes on; the end of a stream (and a reset)
// travels with the same delay. Order is kept and throughput is not limited beyond
// the delay: bytes are read as soon as they come and written when they are due.
// One thread, epoll, a timerfd for the due times. Linux only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Pairs each accepted client with a connection to the upstream server and moves their bytes
// through two queues, one per direction. Reading stamps a chunk with its due time; the main loop
// sends what is due, adjusts what epoll watches, sets the timer to the earliest due time left and
// waits. Ends and resets pass through the same queues, so they cannot overtake data read before
// them. A finished or broken connection is first marked dead and is closed and freed only after a
// batch of events has been handled. All state belongs to one thread, so there are no locks, and
// the relayed sockets must stay non-blocking.
constexpr const char* kUsage =
    "Usage: delay-proxy --listen ADDR:PORT --upstream ADDR:PORT [options]\n"
    "Relays TCP connections from the listening address to the upstream one and\n"
    "delays everything that passes by a one-way delay, as a network link would.\n"
    "\n"
    "  --listen ADDR:PORT    where clients connect (numeric address; [::1]:P for IPv6)\n"
    "  --upstream ADDR:PORT  the server each connection is relayed to\n"
    "  --delay-ms N          one-way delay in milliseconds (default 20): a byte\n"
    "                        arrives N ms after it was sent, a new connection's\n"
    "                        first byte after its handshake's round trip\n"
    "  --buffer-mib N        bytes held per direction of a connection before the\n"
    "                        proxy stops reading that side (default 16)\n"
    "  --help                this text\n"
    "\n"
    "Prints \"delay-proxy ready on ADDR:PORT\" when it accepts connections; runs\n"
    "until it is killed.\n";

// The most one recv takes. The buffer limit is checked before reading, so a direction can go over
// it by just under one such chunk.
constexpr std::size_t kReadChunk = 256 * 1024;

void die(const std::string& text) {
  std::fprintf(stderr, "delay-proxy: %s\n", text.c_str());
  std::exit(1);
}

// Splits at the last colon, because an IPv6 host holds colons itself: "[::1]:80" gives host "::1"
// and port "80". The numeric flags rule out name lookups, so a host name gives nullopt. length is
// set only on success.
std::optional<sockaddr_storage> parse_address(const std::string& text, socklen_t& length) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  sockaddr_storage out{};
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  freeaddrinfo(found);
  return out;
}

// Turns off Nagle's algorithm, which could hold back small writes until earlier ones are
// acknowledged and so add latency on top of the configured delay.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing with a reset instead of an orderly end.
void close_with_reset(int fd) {
  // Linger on with a timeout of zero makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// What one side sent, waiting for its due time.
struct Chunk {
  // Within one queue the due times do not decrease, so looking at the front chunk is enough to
  // know whether anything can go out.
  Clock::time_point due;
  std::string bytes;
  // End and Reset carry no bytes; they mark the place in the stream where the source closed or
  // failed.
  enum Kind { Data, End, Reset } kind = Data;
};

// One direction of a relayed connection: bytes read from `from`, written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  // Compared with the limit to decide whether to read on. A chunk counts in full until its last
  // byte is written.
  std::size_t queued = 0;    // data bytes in the queue
  std::size_t written = 0;   // of the front chunk
  bool reading = true;       // `from` may still send
  // Set when send would block and cleared by the next writable, error or hang-up event on `to`.
  bool blocked = false;      // `to` refused bytes; waiting for it to drain
  // The end has been passed on to `to`. Both directions need this for an orderly close.
  bool delivered_end = false;
};

// epoll's user data: which descriptor of which connection woke up, and what
// it is being watched for.
struct Tag {
  // epoll keeps a pointer to the Tag, so it must stay at the same address for as long as its
  // descriptor is registered.
  int fd = -1;
  struct Connection* connection = nullptr;
  // The mask last asked for, which lets want() skip a system call when nothing changes.
  std::uint32_t events = 0;
};

struct Connection {
  Tag client_tag;
  Tag server_tag;
  int client = -1;
  int server = -1;
  // Means that the connection attempt is over, not that it succeeded; a refused attempt sets it
  // too.
  bool server_connected = false;
  Clock::time_point opened;
  Direction up;    // client to server
  Direction down;  // server to client
  // Set while flushing; from then on the connection gets no more reads, writes or timer wake-ups,
  // and reap() removes it.
  bool dead = false;
};

// Owns the event loop and the connections. epoll holds pointers to this object's own tags, so it
// must not be moved or copied once constructed.
class Proxy {
 public:
  Proxy(int listener, sockaddr_storage upstream, socklen_t upstream_length, milliseconds delay, std::size_t limit)
      : listener_(listener), upstream_(upstream), upstream_length_(upstream_length), delay_(delay), limit_(limit) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0) die(std::string("epoll/timerfd: ") + std::strerror(errno));
    listener_tag_.fd = listener_;
    timer_tag_.fd = timer_;
    add(listener_tag_, EPOLLIN);
    add(timer_tag_, EPOLLIN);
  }

  [[noreturn]] void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      // Flushing comes before arming, so that the timer is set from what is still queued and the
      // epoll masks are current before the wait.
      flush_all();
      arm_timer();
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die(std::string("epoll_wait: ") + std::strerror(errno));
      }
      for (int i = 0; i < n; ++i) {
        const epoll_event& e = events[static_cast<std::size_t>(i)];
        auto* tag = static_cast<Tag*>(e.data.ptr);
        // The two member tags are recognised by address. They have no connection, so they must be
        // ruled out before tag->connection is followed.
        if (tag == &listener_tag_) {
          accept_all();
        } else if (tag == &timer_tag_) {
          // Reading clears the expiry count that keeps the timer readable. The due chunks
          // themselves go out in flush_all on the next pass.
          std::uint64_t expirations;
          (void)!read(timer_, &expirations, sizeof expirations);
        } else if (!tag->connection->dead) {
          on_socket(*tag->connection, tag->fd, e.events);
        }
      }
      // Runs after the whole batch, because a later event in it may still point to a tag of a dead
      // connection.
      reap();
    }
  }

 private:
  void add(Tag& tag, std::uint32_t events) {
    tag.events = events;
    epoll_event e{};
    e.events = events;
    e.data.ptr = &tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, tag.fd, &e) != 0) die(std::string("epoll_ctl: ") + std::strerror(errno));
  }

  void want(Tag& tag, std::uint32_t events) {
    if (tag.events == events) return;
    tag.events = events;
    epoll_event e{};
    e.events = events;
    e.data.ptr = &tag;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, tag.fd, &e);
  }

  void forget(const Tag& tag) { epoll_ctl(epoll_, EPOLL_CTL_DEL, tag.fd, nullptr); }

  // Accepts until the queue is empty, so one wake-up serves a burst of clients. If no upstream
  // socket can be made, that client is reset and the loop goes on.
  void accept_all() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;  // EAGAIN, or a connection that vanished
      set_nodelay(client);
      const int server = socket(upstream_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (server < 0) {
        close_with_reset(client);
        continue;
      }
      set_nodelay(server);
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      // The moment from which the handshake's round trip is counted, for the client's first bytes
      // and for a refusal alike.
      c->opened = Clock::now();
      c->up.from = client;
      c->up.to = server;
      c->down.from = server;
      c->down.to = client;
      const int r = connect(server, reinterpret_cast<const sockaddr*>(&upstream_), upstream_length_);
      if (r == 0) {
        c->server_connected = true;
      } else if (errno != EINPROGRESS) {
        // The server refused: the client learns it once the handshake's round
        // trip has passed, as a reset.
        c->server_connected = true;  // nothing to wait for
        c->down.reading = false;
        c->down.queue.push_back(Chunk{c->opened + 2 * delay_, {}, Chunk::Reset});
      }
      // The tags are filled in inside the heap object before they are registered; moving the
      // unique_ptr into the list later leaves their addresses unchanged.
      c->client_tag = Tag{client, c.get(), 0};
      c->server_tag = Tag{server, c.get(), 0};
      add(c->client_tag, EPOLLIN);
      // A non-blocking connect reports its outcome through EPOLLOUT, so that is watched until the
      // attempt is over.
      add(c->server_tag, c->server_connected ? EPOLLIN : (EPOLLIN | EPOLLOUT));
      connections_.push_back(std::move(c));
    }
  }

  // The earliest moment a byte read now from this direction's source may arrive.
  Clock::time_point due_time(const Connection& c, const Direction& d, Clock::time_point now) const {
    // The client's first bytes cannot leave before its handshake would have
    // completed, one round trip after it began.
    if (&d == &c.up) return std::max(now, c.opened + 2 * delay_) + delay_;
    // With a delay of 20 ms and a connection opened at 0, a client byte read at 5 is due at max(5,
    // 40) + 20 = 60 and one read at 100 is due at 120. A server byte read at 70 is due at 90.
    return now + delay_;
  }

  // Each socket is the source of one direction and the target of the other, so one event may both
  // unblock a queue and cause a read.
  void on_socket(Connection& c, int fd, std::uint32_t events) {
    if (fd == c.server && !c.server_connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t len = sizeof error;
      // Writable, error or hang-up only says that the attempt has ended; SO_ERROR tells whether it
      // worked.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      c.server_connected = true;
      if (error != 0) {
        c.down.reading = false;
        // A refusal reaches the client no earlier than one round trip after opening: with 20 ms,
        // one seen at 3 is due at 40 and one seen at 90 at once.
        c.down.queue.push_back(Chunk{std::max(Clock::now(), c.opened + 2 * delay_), {}, Chunk::Reset});
        c.up.reading = false;
        return;
      }
    }
    // Errors and hang-ups unblock as well, so that the next send runs into the failure and ends
    // the connection.
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
      if (fd == c.up.to) c.up.blocked = false;
      if (fd == c.down.to) c.down.blocked = false;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
      if (fd == c.up.from) read_side(c, c.up);
      if (fd == c.down.from) read_side(c, c.down);
    }
  }

  void read_side(Connection& c, Direction& d) {
    // At the limit the bytes stay in the kernel, whose filling receive buffer then slows the
    // sender down through TCP itself.
    if (!d.reading || d.queued >= limit_) return;
    // One recv per event is enough: epoll is level-triggered and reports again if more is left, so
    // a busy connection does not keep the others waiting.
    const ssize_t n = recv(d.from, buffer_.data(), buffer_.size(), 0);
    const auto now = Clock::now();
    if (n > 0) {
      d.queued += static_cast<std::size_t>(n);
      d.queue.push_back(Chunk{due_time(c, d, now), std::string(buffer_.data(), static_cast<std::size_t>(n)), Chunk::Data});
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    d.reading = false;
    // The marker gets a due time just as data does, and goes behind everything read so far.
    d.queue.push_back(Chunk{due_time(c, d, now), {}, n == 0 ? Chunk::End : Chunk::Reset});
  }

  void flush(Connection& c, Direction& d, Clock::time_point now) {
    // Client bytes may already be queued while the upstream connection is still being made.
    if (&d == &c.up && !c.server_connected) return;
    while (!d.blocked && !d.queue.empty() && d.queue.front().due <= now) {
      Chunk& front = d.queue.front();
      // Marks the whole connection dead, dropping what is queued in both directions; reap() then
      // resets both sockets.
      if (front.kind == Chunk::Reset) {
        c.dead = true;
        return;
      }
      if (front.kind == Chunk::End) {
        // Closes only the sending half, so the opposite direction can go on delivering.
        shutdown(d.to, SHUT_WR);
        d.delivered_end = true;
        d.queue.pop_front();
        continue;
      }
      // send may take only part of a chunk. If 60000 of 100000 bytes go out, written becomes 60000
      // and the next call offers the remaining 40000. MSG_NOSIGNAL turns a broken connection into
      // an error return instead of a signal.
      const ssize_t n = send(d.to, front.bytes.data() + d.written, front.bytes.size() - d.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.blocked = true;
        } else if (errno != EINTR) {
          c.dead = true;  // the receiver is gone: both sides learn it by a reset
          return;
        }
        continue;
      }
      d.written += static_cast<std::size_t>(n);
      if (d.written == front.bytes.size()) {
        d.queued -= front.bytes.size();
        d.written = 0;
        d.queue.pop_front();
      }
    }
  }

  void flush_all() {
    const auto now = Clock::now();
    for (auto& c : connections_) {
      if (c->dead) continue;
      flush(*c, c->up, now);
      if (!c->dead) flush(*c, c->down, now);
      if (c->dead) continue;
      for (Tag* tag : {&c->client_tag, &c->server_tag}) {
        const bool client = tag == &c->client_tag;
        const Direction& in = client ? c->up : c->down;
        const Direction& out = client ? c->down : c->up;
        std::uint32_t ev = 0;
        // Interest in reading is dropped at the limit or after the end; otherwise level-triggered
        // epoll would keep waking the loop for data it does not take.
        if (in.reading && in.queued < limit_) ev |= EPOLLIN;
        // A socket is writable most of the time, so EPOLLOUT is asked for only while a send is
        // blocked or the connect is pending.
        if (out.blocked || (!client && !c->server_connected)) ev |= EPOLLOUT;
        want(*tag, ev);
      }
      if (c->up.delivered_end && c->down.delivered_end) c->dead = true;
      // Both sides have ended or broken off and nothing is left to deliver.
      const bool up_over = !c->up.reading && c->up.queue.empty();
      const bool down_over = !c->down.reading && c->down.queue.empty();
      if (up_over && down_over) c->dead = true;
    }
  }

  void arm_timer() {
    std::optional<Clock::time_point> next;
    for (const auto& c : connections_) {
      if (c->dead) continue;
      for (const Direction* d : {&c->up, &c->down}) {
        // A blocked direction waits for its socket, not for a time. Its front chunk is already due
        // and would make the timer fire again and again.
        if (d->blocked || d->queue.empty()) continue;
        if (!next || d->queue.front().due < *next) next = d->queue.front().due;
      }
    }
    itimerspec wake{};
    if (next) {
      // On Linux steady_clock runs on CLOCK_MONOTONIC, the timer's clock, so its value serves as
      // an absolute time: 5250000000 ns becomes 5 s and 250000000 ns. A time already past fires at
      // once.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count();
      // An absolute time of zero would disarm the timer.
      const long long at = std::max<long long>(ns, 1);
      wake.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
      wake.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    }
    // With nothing queued, wake is all zero and this disarms the timer.
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &wake, nullptr);
  }

  void reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = **it;
      if (!c.dead) {
        ++it;
        continue;
      }
      // Only a connection whose two ends were both passed on closes normally; the others are
      // reset, so that neither side takes a cut stream for a complete one.
      const bool orderly = c.up.delivered_end && c.down.delivered_end;
      forget(c.client_tag);
      forget(c.server_tag);
      if (orderly) {
        close(c.client);
        close(c.server);
      } else {
        close_with_reset(c.client);
        close_with_reset(c.server);
      }
      it = connections_.erase(it);
    }
  }

  int listener_;
  sockaddr_storage upstream_;
  socklen_t upstream_length_;
  milliseconds delay_;
  std::size_t limit_;
  int epoll_ = -1;
  int timer_ = -1;
  Tag listener_tag_;
  Tag timer_tag_;
  // Shared by all reads; each read copies its bytes into a chunk before the next one overwrites
  // them.
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
  std::list<std::unique_ptr<Connection>> connections_;
};

// Nine digits at most, so v stays within 999999999 and fits even a 32-bit long.
std::optional<long> number(const std::string& text, long max) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_text, upstream_text;
  long delay_ms = 20, buffer_mib = 16;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps the loop's i past the value; a missing one ends the program with status 2.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "delay-proxy: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      listen_text = value();
    } else if (a == "--upstream") {
      upstream_text = value();
    } else if (a == "--delay-ms" || a == "--buffer-mib") {
      const std::string v = value();
      const auto n = number(v, a == "--delay-ms" ? 60'000 : 4096);
      // A buffer of zero would stop read_side from reading at all, while a delay of zero is
      // allowed.
      if (!n || (a == "--buffer-mib" && *n == 0)) {
        std::fprintf(stderr, "delay-proxy: bad value for %s: %s\n", a.c_str(), v.c_str());
        return 2;
      }
      (a == "--delay-ms" ? delay_ms : buffer_mib) = *n;
    } else {
      std::fprintf(stderr, "delay-proxy: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (listen_text.empty() || upstream_text.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  socklen_t listen_length = 0, upstream_length = 0;
  const auto listen_address = parse_address(listen_text, listen_length);
  const auto upstream = parse_address(upstream_text, upstream_length);
  if (!listen_address) die("not a numeric ADDR:PORT: " + listen_text);
  if (!upstream) die("not a numeric ADDR:PORT: " + upstream_text);

  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(listen_address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) die(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  // Lets a restarted proxy bind while old connections on the port are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&*listen_address), listen_length) != 0)
    die("bind " + listen_text + ": " + std::strerror(errno));
  if (listen(listener, 512) != 0) die(std::string("listen: ") + std::strerror(errno));
  // Printed after listen, so a client that connects on seeing it is queued by the kernel even
  // before the loop runs.
  std::printf("delay-proxy ready on %s\n", listen_text.c_str());
  std::fflush(stdout);
  // The shift turns MiB into bytes: 16 becomes 16777216. run() does not return, so the temporary
  // Proxy lasts as long as the process.
  Proxy(listener, *upstream, upstream_length, milliseconds(delay_ms), static_cast<std::size_t>(buffer_mib) << 20)
      .run();
}
