/*
 * Runs a small A2S server on a loopback address that answers as its configuration says: with
 * server information, split packets, garbage, fixed bytes or nothing. start binds the sockets and
 * then launches the threads; the UDP thread records each A2S_INFO request before answering it, and
 * the optional TCP thread accepts connections and drops them. Both check stopping_ between short
 * waits, and stop joins them before it closes the sockets they use. mutex_ guards requests_, which
 * the UDP thread fills and other threads may read.
 */
#include "server_status/a2s_responder.h"

#include <array>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>

namespace kest::a2s {

namespace {

constexpr std::chrono::milliseconds kStopCheck{50};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void put_text(std::string& out, const std::string& text) {
  // A text ends at its first 0x00 on the wire, so one inside is cut off there.
  out.append(text.substr(0, text.find('\0')));
  out.push_back('\0');
}

}  // namespace

// Writes the fields in the order parse_info_payload reads them; that function does not look at the
// bytes after max_players.
std::string info_reply(const ResponderConfig& config) {
  std::string out("\xFF\xFF\xFF\xFF", 4);
  out.push_back('I');
  out.push_back(0x11);  // protocol version
  put_text(out, config.name);
  put_text(out, config.map);
  put_text(out, config.folder);
  put_text(out, config.game);
  out.push_back('\0');  // application ID (Rust's does not fit the 16-bit field)
  out.push_back('\0');
  out.push_back(static_cast<char>(config.players));
  out.push_back(static_cast<char>(config.max_players));
  out.push_back('\0');  // bots
  out.push_back('d');   // dedicated
  out.push_back('w');   // Windows
  out.push_back('\0');  // public
  out.push_back('\x01');  // VAC
  put_text(out, "2400");  // version
  return out;
}

std::string challenge_reply(const Challenge& challenge) {
  // The literal is split because a hex escape takes in all hex digits that follow, and A is one.
  std::string out("\xFF\xFF\xFF\xFF" "A", 5);
  for (std::uint8_t b : challenge) out.push_back(static_cast<char>(b));
  return out;
}

std::vector<std::string> split_reply(const ResponderConfig& config) {
  const std::string whole = info_reply(config);
  const std::size_t half = whole.size() / 2;
  const std::string parts[2] = {whole.substr(0, half), whole.substr(half)};
  std::vector<std::string> packets;
  for (int i = 0; i < 2; ++i) {
    std::string p("\xFE\xFF\xFF\xFF", 4);  // -1 is a single packet, -2 a part of several
    p.append("\x2A\x00\x00\x00", 4);       // answer ID
    p.push_back('\x02');                   // packets in all
    p.push_back(static_cast<char>(i));     // this packet's number
    p.push_back('\xE0');                   // maximum packet size, 1248
    p.push_back('\x04');
    p.append(parts[i]);
    packets.push_back(std::move(p));
  }
  return packets;
}

std::string garbage_reply() {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the zero byte inside does not end the
  // string.
  return std::string("\x13\x37\xC0\xDE not an A2S reply \x00\xFE\x80"sv);
}

Result<std::unique_ptr<Responder>> Responder::start(ResponderConfig config) {
  auto addresses = platform::resolve(config.address, config.port);
  if (!addresses) return fail("cannot resolve " + config.address + ": " + addresses.error());
  if (addresses->empty()) return fail("no address for " + config.address);
  platform::IpEndpoint local = addresses->front();
  if (!platform::is_loopback(local)) return fail("the responder serves on loopback addresses only");

  if (config.tcp && local != platform::IpEndpoint::v4(127, 0, 0, 1, local.port))
    return fail("the responder accepts TCP on 127.0.0.1 only");

  std::unique_ptr<Responder> r(new Responder(std::move(config)));
  // With a system-chosen port the TCP side may find that port taken: try again.
  const int attempts = (local.port == 0 && r->config_.tcp) ? 20 : 1;
  std::string last_error;
  // UDP is bound first and TCP then asks for the same port. On a clash udp goes out of scope and
  // frees its port, so the next round can get another one; with a fixed port a second round would
  // ask for the same one.
  for (int i = 0; i < attempts; ++i) {
    auto udp = platform::UdpSocket::bind(local);
    if (!udp) return fail("UDP " + platform::to_string(local) + ": " + udp.error());
    auto bound = udp->local_endpoint();
    if (!bound) return fail(bound.error());
    if (r->config_.tcp) {
      auto tcp = platform::TcpServerSocket::listen_loopback(bound->port);
      if (!tcp) {
        last_error = "TCP " + platform::to_string(*bound) + ": " + tcp.error();
        continue;
      }
      r->tcp_ = std::move(*tcp);
    }
    r->udp_ = std::move(*udp);
    r->endpoint_ = *bound;
    break;
  }
  if (!r->udp_.is_open()) return fail(last_error);
  // Without a receive timeout serve_udp could block while no traffic comes, and stop would hang in
  // its join.
  if (Status s = r->udp_.set_timeouts(kStopCheck, kStopCheck); !s) return fail(s.error());

  if (r->config_.reply_from_other_port) {
    platform::IpEndpoint other = r->endpoint_;
    other.port = 0;
    auto udp = platform::UdpSocket::bind(other);
    if (!udp) return fail("UDP " + platform::to_string(other) + ": " + udp.error());
    r->other_udp_ = std::move(*udp);
  }

  // The threads hold a bare pointer: the object stays at its heap address when the unique_ptr
  // moves, and the destructor joins them before the members go.
  r->udp_thread_ = std::thread([p = r.get()] { p->serve_udp(); });
  if (r->config_.tcp) r->tcp_thread_ = std::thread([p = r.get()] { p->serve_tcp(); });
  return r;
}

Responder::~Responder() { stop(); }

void Responder::stop() {
  // The flag goes up before the joins, or they would wait forever.
  stopping_ = true;
  if (udp_thread_.joinable()) udp_thread_.join();
  if (tcp_thread_.joinable()) tcp_thread_.join();
  udp_.close();
  other_udp_.close();
  tcp_.close();
}

std::vector<std::string> Responder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Responder::serve_udp() {
  const auto prefix = info_request();
  const std::string_view request_prefix(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  std::array<std::uint8_t, 2048> buffer{};
  while (!stopping_) {
    auto got = udp_.receive_from(buffer);
    if (!got) {
      std::this_thread::sleep_for(kStopCheck);  // a passing error; never spin on it
      continue;
    }
    if (!*got) continue;  // the timeout: a chance to stop
    const std::string request(reinterpret_cast<const char*>(buffer.data()), (*got)->size);
    // A challenged request starts with the same 25 bytes, so this lets both kinds through.
    if (!std::string_view(request).starts_with(request_prefix)) continue;  // not A2S_INFO
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      number = requests_.size();
    }
    // Runs on the UDP thread and outside the lock, so it may call requests(), but not stop(),
    // which would make the thread join itself.
    if (config_.on_request) config_.on_request(number);
    answer(request, (*got)->from);
  }
}

void Responder::answer(const std::string& request, const platform::IpEndpoint& from) {
  if (config_.mode == ReplyMode::Silent) return;
  if (config_.challenge) {
    const std::string expected(config_.challenge_bytes.begin(), config_.challenge_bytes.end());
    // A plain request, or one with the wrong four bytes, gets the challenge again; only the
    // 29-byte form with the expected bytes goes on to the configured answer.
    if (request.size() != CHALLENGED_REQUEST_SIZE || request.substr(REQUEST_SIZE) != expected) {
      send(challenge_reply(config_.challenge_bytes), from);
      return;
    }
  }
  // Fixed bytes take the place of the chosen mode, but not of Silent or the challenge step above.
  if (config_.raw_reply) return send(*config_.raw_reply, from);
  switch (config_.mode) {
    case ReplyMode::Info:
      return send(info_reply(config_), from);
    case ReplyMode::Split:
      for (const auto& packet : split_reply(config_)) send(packet, from);
      return;
    case ReplyMode::Garbage:
      return send(garbage_reply(), from);
    case ReplyMode::Silent:
      return;
  }
}

void Responder::send(const std::string& bytes, const platform::IpEndpoint& to) {
  auto& socket = config_.reply_from_other_port ? other_udp_ : udp_;
  (void)socket.send_to(bytes_of(bytes), to);  // a lost answer is the client's timeout
}

void Responder::serve_tcp() {
  while (!stopping_) {
    // A timeout gives an empty optional, which matches neither branch and leads back to the stop
    // check.
    auto accepted = tcp_.accept(kStopCheck);
    if (!accepted)
      std::this_thread::sleep_for(kStopCheck);  // a passing error; never spin on it
    else if (*accepted)
      ++tcp_connections_;  // and closed at once, as the connection goes out of scope
  }
}

}  // namespace kest::a2s
