// The tests' forwarding proxy as a program of its own, for the whole-program
// tests: runs until it is killed.
//   kest-test-proxy --port PORT --upstream PORT --log FILE [--credentials]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "support/forward_proxy.h"

// Exits with 2 for bad arguments and 1 when the proxy throws; otherwise the endless sleep keeps
// the proxy object alive.
int main(int argc, char** argv) {
  unsigned long port = 0, upstream = 0;
  std::string log;
  bool credentials = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag that comes last without its value matches no branch below and ends in the usage
    // message.
    const bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) {
      port = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--upstream" && has_value) {
      upstream = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--log" && has_value) {
      log = argv[++i];
    } else if (a == "--credentials") {
      credentials = true;
    } else {
      std::fprintf(stderr, "usage: kest-test-proxy --port PORT --upstream PORT --log FILE [--credentials]\n");
      return 2;
    }
  }
  // strtoul gives 0 for text without a number, so 0 covers both missing and unreadable ports. The
  // upper bound keeps the 16-bit casts from wrapping: 65537 would become 1.
  if (port == 0 || port > 65535 || upstream == 0 || upstream > 65535 || log.empty()) {
    std::fprintf(stderr, "kest-test-proxy: --port, --upstream and --log are needed\n");
    return 2;
  }
  try {
    kest::test::ForwardProxy proxy(static_cast<std::uint16_t>(upstream), static_cast<std::uint16_t>(port),
                                   std::filesystem::path(log));
    proxy.require_credentials(credentials);
    std::fprintf(stdout, "listening on %s\n", proxy.address().c_str());
    // Output to a pipe is buffered and the loop below never returns, so without the flush a
    // waiting parent might never see the line.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kest-test-proxy: %s\n", e.what());
    return 1;
  }
}
