#include "server_status/server_query.h"

#include <array>
#include <limits>
#include <optional>
#include <span>

#include "platform/net.h"
#include "server_status/a2s_reply.h"

namespace kest {

namespace {

using SteadyClock = std::chrono::steady_clock;
using platform::IpEndpoint;
using platform::UdpSocket;

// Whole milliseconds, rounded down.
std::uint32_t whole_ms(SteadyClock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

struct UdpAnswer {
  a2s::PlayerCounts counts;
  std::uint32_t ping_ms = 0;
};

// The UDP exchange; nullopt on any failure. The socket is closed on return.
std::optional<UdpAnswer> exchange(std::uint16_t port, const QueryOptions& options,
                                  const std::function<SteadyClock::time_point()>& now) {
  auto bound = UdpSocket::bind(IpEndpoint::v4(0, 0, 0, 0, 0));
  if (!bound) return std::nullopt;
  UdpSocket socket = std::move(*bound);
  if (!socket.set_timeouts(options.timeout, options.timeout)) return std::nullopt;

  auto started = now();
  auto target = platform::resolve(options.host, port);
  if (!target || target->empty()) return std::nullopt;
  // Connected to the target, so a datagram from any other sender is never taken as
  // the server's answer.
  if (!socket.connect(target->front())) return std::nullopt;
  if (!socket.send(a2s::info_request())) return std::nullopt;

  std::array<std::uint8_t, SERVER_REPLY_BUFFER_SIZE> buffer{};
  auto got = socket.receive(buffer);
  if (!got || !*got) return std::nullopt;
  std::size_t n = **got;
  std::uint32_t ping = whole_ms(now() - started);

  if (auto challenge = a2s::challenge_in(std::span(buffer.data(), n))) {
    // One challenge is answered; a second one fails the parse below.
    started = now();
    if (!socket.send(a2s::challenged_request(*challenge))) return std::nullopt;
    got = socket.receive(buffer);
    if (!got || !*got) return std::nullopt;
    n = **got;
    ping = whole_ms(now() - started);
  }

  auto counts = a2s::parse_info_reply(std::span(buffer.data(), n));
  if (!counts) return std::nullopt;
  return UdpAnswer{*counts, ping};
}

}  // namespace

ServerCard query_server(const std::string& name, std::uint16_t port, const QueryOptions& options) {
  const std::function<SteadyClock::time_point()> now =
      options.now ? options.now : std::function<SteadyClock::time_point()>(&SteadyClock::now);
  ServerCard card;
  card.name = name;

  if (auto answer = exchange(port, options, now)) {
    card.players = answer->counts.players;
    card.max_players = answer->counts.max_players;
    card.ping_ms = answer->ping_ms;
    return card;
  }

  // Fallback probe: does anything accept a TCP connection on the query port?
  auto target = platform::resolve(options.host, port);
  if (!target || target->empty()) return card;
  const auto started = now();
  if (platform::tcp_connect_probe(target->front(), options.timeout)) card.ping_ms = whole_ms(now() - started);
  return card;
}

}  // namespace kest
