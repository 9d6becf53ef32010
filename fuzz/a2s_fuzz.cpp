// The A2S reply readers over arbitrary bytes: no crash, no sanitizer report, and
// the readers agree with each other and with the reply the responder builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "server_status/a2s_reply.h"
#include "server_status/a2s_responder.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kest::a2s;
  const std::span<const std::uint8_t> reply(data, size);

  // The whole reply: the header check, then the payload reader.
  const auto counts = parse_info_reply(reply);
  const bool header_ok = size >= 5 && data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF && data[3] == 0xFF;
  check(counts == (header_ok ? parse_info_payload(reply.subspan(4)) : std::nullopt));
  if (counts) check(size >= 14);  // 'I', version, four terminators, ID, two counts

  // A challenge is bytes 6 to 9 of a reply of 9 or more bytes with 'A' fifth.
  if (const auto challenge = challenge_in(reply)) {
    check(size >= 9 && data[4] == 0x41);
    for (int i = 0; i < 4; ++i) check((*challenge)[i] == data[5 + i]);
    const auto request = challenged_request(*challenge);
    check(std::span(request).subspan(REQUEST_SIZE).size() == 4 && request[25] == data[5] && request[28] == data[8]);
  } else {
    check(size < 9 || data[4] != 0x41);
  }

  // Any texts and counts, as the responder builds them, read back the same counts.
  FuzzedDataProvider in(data, size);
  ResponderConfig config;
  config.players = in.ConsumeIntegral<std::uint8_t>();
  config.max_players = in.ConsumeIntegral<std::uint8_t>();
  config.name = in.ConsumeRandomLengthString(300);
  config.map = in.ConsumeRandomLengthString(300);
  config.folder = in.ConsumeRandomLengthString(64);
  config.game = in.ConsumeRemainingBytesAsString();
  const std::string built = info_reply(config);
  check(parse_info_reply(bytes_of(built)) == PlayerCounts{config.players, config.max_players});
  return 0;
}
