// Conversions between IpEndpoint and the system's socket addresses, for the
// platform layer's own socket code on both systems.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>

#include "platform/net.h"

namespace kest::platform {

#ifdef _WIN32
using SocketAddressLength = int;
#else
using SocketAddressLength = socklen_t;
#endif

// Fills `out` with the endpoint and gives the length of the address in it.
SocketAddressLength to_sockaddr(const IpEndpoint& endpoint, sockaddr_storage& out);

// The endpoint of an IPv4 or IPv6 address; nothing for other families.
std::optional<IpEndpoint> from_sockaddr(const sockaddr* address);

}  // namespace kest::platform
