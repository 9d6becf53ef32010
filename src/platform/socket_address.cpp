/*
 * Converts between IpEndpoint and the system's socket structures. The port is swapped between host
 * and network order, while address bytes are copied as they stand, so ip holds them in network
 * order, with IPv4 in its first four bytes.
 */
#include "platform/socket_address.h"

#include <cstring>

namespace kest::platform {

SocketAddressLength to_sockaddr(const IpEndpoint& e, sockaddr_storage& out) {
  // Clearing first leaves the fields not set below, such as the IPv6 scope id, at zero.
  std::memset(&out, 0, sizeof out);
  if (e.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.port);
    std::memcpy(&a->sin6_addr, e.ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(e.port);
  std::memcpy(&a->sin_addr, e.ip.data(), 4);
  return sizeof(sockaddr_in);
}

std::optional<IpEndpoint> from_sockaddr(const sockaddr* sa) {
  IpEndpoint e;
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(e.ip.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    e.v6 = true;
    std::memcpy(e.ip.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
    return e;
  }
  return std::nullopt;
}

}  // namespace kest::platform
