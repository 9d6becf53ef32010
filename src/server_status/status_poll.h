// The status poll worker: queries MAIN, then COMBAT, and sends both cards to the
// window as one snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/messages.h"
#include "server_status/server_query.h"

namespace kest {

struct GameServer {
  std::string_view name;     // the card's name
  std::uint16_t query_port;  // UDP query, and TCP for the fallback probe
  std::uint16_t game_port;   // shown to players
};

// In the order in which they are queried and sent.
inline constexpr std::array<GameServer, 2> GAME_SERVERS{{
    {"MAIN", 35001, 35000},
    {"COMBAT", 35011, 35010},
}};

struct StatusPollConfig {
  QueryOptions query;  // host, timeouts, clock
  std::array<std::uint16_t, 2> query_ports{GAME_SERVERS[0].query_port, GAME_SERVERS[1].query_port};
};

// Both queries, one after the other: the MAIN card first, then COMBAT.
ServerStatusSnapshot poll_servers(const StatusPollConfig& config = {});

// One poll, then one send; dropped silently when the receiving end is gone.
void send_server_status(StatusSender sender, const StatusPollConfig& config);

// The worker body for `AppSystem::status_poll`: the built-in host and servers.
void run_status_poll(StatusSender sender);

}  // namespace kest
