// The bytes of the A2S_INFO exchange: the two requests and the reading of the
// server's replies. Pure functions over bytes; no sockets here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kest::a2s {

inline constexpr std::size_t REQUEST_SIZE = 25;
inline constexpr std::size_t CHALLENGED_REQUEST_SIZE = 29;

using Challenge = std::array<std::uint8_t, 4>;

// 0xFF 0xFF 0xFF 0xFF 'T' "Source Engine Query" 0x00.
std::array<std::uint8_t, REQUEST_SIZE> info_request();

// The request followed by the four challenge bytes exactly as the server sent them.
std::array<std::uint8_t, CHALLENGED_REQUEST_SIZE> challenged_request(const Challenge& challenge);

// A challenge reply has at least 9 bytes and 'A' (0x41) as its fifth byte; the
// challenge is bytes 6 to 9. Nothing else of the reply is looked at.
std::optional<Challenge> challenge_in(std::span<const std::uint8_t> reply);

struct PlayerCounts {
  std::uint8_t players = 0;
  std::uint8_t max_players = 0;
  bool operator==(const PlayerCounts&) const = default;
};

// The information payload (the reply without its four 0xFF bytes): header 'I',
// protocol version, four texts each ended by 0x00 (name, map, game folder, game
// description), two bytes of application ID, then players and maximum players.
// nullopt when the payload is 5 bytes or shorter, the header is wrong, a text has
// no terminator inside the payload, or fewer than 4 bytes follow the fourth text.
// The texts are only stepped over: their values are never used.
std::optional<PlayerCounts> parse_info_payload(std::span<const std::uint8_t> payload);

// A whole information reply: at least 5 bytes, the first four all 0xFF (so a
// split-packet reply is refused), then the payload as above.
std::optional<PlayerCounts> parse_info_reply(std::span<const std::uint8_t> reply);

}  // namespace kest::a2s
