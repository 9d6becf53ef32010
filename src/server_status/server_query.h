// The status of one game server: an A2S_INFO query over UDP with the challenge
// step, and a plain TCP connect probe when the UDP exchange fails. The query never
// fails as a whole: it returns a card with the values it could get.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/messages.h"
#include "deploy_config.h"

namespace kest {

// The UDP receive and send timeouts and the TCP connect timeout.
inline constexpr std::chrono::milliseconds SERVER_QUERY_TIMEOUT{1800};
inline constexpr std::size_t SERVER_REPLY_BUFFER_SIZE = 2048;

struct QueryOptions {
  // The game servers' host: the Russia mirror's address.
  std::string host = deploy::MIRROR_RU_ADDRESS;
  std::chrono::milliseconds timeout = SERVER_QUERY_TIMEOUT;
  // The clock the ping is measured with; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Queries "host:port". The card's name is `name`. With a UDP answer: players,
// maximum players and the ping of the (last) exchange. Without one but with a TCP
// connection to the same port: the connect time as the ping only. Otherwise no
// values. Blocks for at most three timeouts plus the name resolution.
ServerCard query_server(const std::string& name, std::uint16_t port, const QueryOptions& options = {});

}  // namespace kest
