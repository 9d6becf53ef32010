// The system-independent part of the socket layer.
#include "platform/net.h"

#include <cstdio>

namespace kest::platform {

IpEndpoint IpEndpoint::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  IpEndpoint e;
  e.ip[0] = a;
  e.ip[1] = b;
  e.ip[2] = c;
  e.ip[3] = d;
  e.port = port;
  return e;
}

std::string to_string(const IpEndpoint& endpoint) {
  char buf[64];
  if (!endpoint.v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", endpoint.ip[0], endpoint.ip[1], endpoint.ip[2],
                  endpoint.ip[3], static_cast<unsigned>(endpoint.port));
    return buf;
  }
  // Full form without zero compression: only for messages.
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) out += ':';
    // Joins two network-order bytes into one group: 0x0d and 0xb8 print as "db8", as %x drops
    // leading zeros. ::1 comes out as "0:0:0:0:0:0:0:1".
    std::snprintf(buf, sizeof buf, "%x", (endpoint.ip[2 * i] << 8) | endpoint.ip[2 * i + 1]);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "]:%u", static_cast<unsigned>(endpoint.port));
  return out + buf;
}

bool is_loopback(const IpEndpoint& endpoint) {
  if (!endpoint.v6) return endpoint.ip[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (endpoint.ip[i] != 0) return false;
  return endpoint.ip[15] == 1;
}

}  // namespace kest::platform
