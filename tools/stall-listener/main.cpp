// stall-listener: listens on 127.0.0.1:PORT, takes every connection and never
// answers nor closes it, until it is killed. What a hung content server looks like
// to a client: the connection opens, the request goes out, no answer comes.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/tcp.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fputs("Usage: stall-listener PORT\nPrints \"stall-listener ready on 127.0.0.1:PORT\" when listening and\n"
               "\"stall-listener: connection N\" for each connection it takes.\n",
               argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  const unsigned long port = std::stoul(argv[1]);
  auto server = kest::platform::TcpServerSocket::listen_loopback(static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "stall-listener: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("stall-listener ready on 127.0.0.1:%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  std::vector<kest::platform::TcpConnection> held;
  for (;;) {
    auto accepted = server->accept(std::chrono::milliseconds(1000));
    if (accepted && *accepted) {
      held.push_back(std::move(**accepted));
      std::printf("stall-listener: connection %zu\n", held.size());
      std::fflush(stdout);
    }
  }
}
