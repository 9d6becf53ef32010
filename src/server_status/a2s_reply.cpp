/*
 * Builds A2S_INFO requests and takes a challenge or the player counts out of replies. A server may
 * answer the plain request with a challenge, which challenged_request appends for the second try.
 * The reading functions check sizes before they index and return nullopt for a reply that does not
 * fit.
 */
#include "server_status/a2s_reply.h"

#include <algorithm>
#include <string_view>

namespace kest::a2s {

namespace {
constexpr std::string_view kQueryText = "Source Engine Query";
constexpr std::size_t kTextCount = 4;
}  // namespace

std::array<std::uint8_t, REQUEST_SIZE> info_request() {
  std::array<std::uint8_t, REQUEST_SIZE> r{};
  r[0] = r[1] = r[2] = r[3] = 0xFF;
  r[4] = 0x54;  // 'T'
  // The sizes add up to 25: four 0xFF, the T, 19 characters and the final zero.
  std::copy(kQueryText.begin(), kQueryText.end(), r.begin() + 5);
  r[REQUEST_SIZE - 1] = 0x00;
  return r;
}

std::array<std::uint8_t, CHALLENGED_REQUEST_SIZE> challenged_request(const Challenge& challenge) {
  std::array<std::uint8_t, CHALLENGED_REQUEST_SIZE> r{};
  const auto base = info_request();
  std::copy(base.begin(), base.end(), r.begin());
  std::copy(challenge.begin(), challenge.end(), r.begin() + REQUEST_SIZE);
  return r;
}

std::optional<Challenge> challenge_in(std::span<const std::uint8_t> reply) {
  if (reply.size() < 9 || reply[4] != 0x41) return std::nullopt;
  return Challenge{reply[5], reply[6], reply[7], reply[8]};
}

std::optional<PlayerCounts> parse_info_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() <= 5 || payload[0] != 0x49) return std::nullopt;
  std::size_t pos = 2;  // after the header and the protocol version
  // With four one-letter texts pos goes 2, 4, 6, 8, 10, which puts the players at 12 and the
  // maximum at 13. pos only steps past a terminator found inside the payload, so it cannot exceed
  // the size and the subtraction below cannot wrap.
  for (std::size_t i = 0; i < kTextCount; ++i) {
    const auto rest = payload.subspan(pos);
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (end == rest.end()) return std::nullopt;
    pos += static_cast<std::size_t>(end - rest.begin()) + 1;
  }
  // Application ID (2 bytes), players, maximum players.
  if (payload.size() - pos < 4) return std::nullopt;
  return PlayerCounts{payload[pos + 2], payload[pos + 3]};
}

std::optional<PlayerCounts> parse_info_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < 5) return std::nullopt;
  if (reply[0] != 0xFF || reply[1] != 0xFF || reply[2] != 0xFF || reply[3] != 0xFF) return std::nullopt;
  return parse_info_payload(reply.subspan(4));
}

}  // namespace kest::a2s
