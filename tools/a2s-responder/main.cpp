// a2s-responder: answers A2S_INFO on a loopback address until it is killed.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "server_status/a2s_responder.h"

namespace {

// Turns the command line into a responder configuration, starts the responder and then keeps the
// process alive. Options are read left to right into one config, so a repeated value option keeps
// its last value, and the first bad one ends the run. Nothing is started until the whole command
// line has been accepted. A bad command line exits with 2 and a failed start with 1, both with a
// message on stderr.
constexpr const char* kUsage =
    "Usage: a2s-responder [options]\n"
    "Answers A2S_INFO queries over UDP on a loopback address until it is killed.\n"
    "\n"
    "  --address A       loopback address to serve on (default 127.0.0.1)\n"
    "  --port P          UDP port (default 0: a free port, printed when ready)\n"
    "  --name TEXT       server name (default \"KEST RUST\")\n"
    "  --map TEXT        map name (default \"Procedural Map\")\n"
    "  --players N       players, 0-255 (default 0)\n"
    "  --max-players N   maximum players, 0-255 (default 100)\n"
    "  --challenge       answer a request without the right challenge with a challenge\n"
    "  --silent          read requests, never answer\n"
    "  --split           answer with a split-packet reply\n"
    "  --garbage         answer with bytes that are no A2S reply\n"
    "  --tcp             also accept TCP connections on the same port\n"
    "  --help            this text\n"
    "\n"
    "Prints one line when ready: \"a2s-responder ready on ADDRESS:PORT (udp[, tcp])\".\n";

// Flushes each text because stdout may be a pipe, where the ready line would otherwise sit in the
// buffer: main does not return after printing it.
void out(const std::string& text, FILE* stream) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

// Takes decimal digits only, so a sign, a space or an empty text gives nullopt. The six-character
// cap keeps v at 999999 or less, so it cannot overflow before the range check: "65536" passes the
// loop and fails against a max of 65535.
std::optional<unsigned long> number(const std::string& text, unsigned long max) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

int usage_error(const std::string& text) {
  out("a2s-responder: " + text + "\nTry --help.\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kest::platform::command_line_args(argc, argv);
  kest::a2s::ResponderConfig config;
  int modes = 0;

  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--name=a=b" gives the option "--name" and the value "a=b".
    // "--name=" gives an empty value, which is not the same as none.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Advances the loop's own i when the value is the next argument, so the loop does not read
    // that value as an option. Call it once per option.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto flag = [&](bool& target) {
      if (inline_value) return false;
      target = true;
      return true;
    };

    if (arg == "--help" || arg == "-h") {
      out(kUsage, stdout);
      return 0;
    } else if (arg == "--address") {
      auto v = value();
      if (!v || v->empty()) return usage_error("--address needs a value");
      config.address = *v;
    } else if (arg == "--port") {
      auto v = value();
      auto n = v ? number(*v, 65535) : std::nullopt;
      if (!n) return usage_error("--port needs a number from 0 to 65535");
      config.port = static_cast<std::uint16_t>(*n);
    } else if (arg == "--name" || arg == "--map") {
      auto v = value();
      if (!v) return usage_error(arg + " needs a value");
      (arg == "--name" ? config.name : config.map) = *v;
    } else if (arg == "--players" || arg == "--max-players") {
      auto v = value();
      auto n = v ? number(*v, 255) : std::nullopt;
      if (!n) return usage_error(arg + " needs a number from 0 to 255");
      (arg == "--players" ? config.players : config.max_players) = static_cast<std::uint8_t>(*n);
    } else if (arg == "--challenge") {
      if (!flag(config.challenge)) return usage_error("--challenge takes no value");
    } else if (arg == "--tcp") {
      if (!flag(config.tcp)) return usage_error("--tcp takes no value");
    } else if (arg == "--silent" || arg == "--split" || arg == "--garbage") {
      if (inline_value) return usage_error(arg + " takes no value");
      config.mode = arg == "--silent"  ? kest::a2s::ReplyMode::Silent
                    : arg == "--split" ? kest::a2s::ReplyMode::Split
                                       : kest::a2s::ReplyMode::Garbage;
      ++modes;
    } else {
      return usage_error("unknown option " + args[i]);
    }
  }
  if (modes > 1) return usage_error("--silent, --split and --garbage exclude each other");

  auto responder = kest::a2s::Responder::start(config);
  if (!responder) {
    out("a2s-responder: " + responder.error() + "\n", stderr);
    return 1;
  }
  // Prints the endpoint the responder reports, since config.port may be 0, the request for a free
  // port.
  out("a2s-responder ready on " + kest::platform::to_string((*responder)->endpoint()) +
          (config.tcp ? " (udp, tcp)\n" : " (udp)\n"),
      stdout);
  // Keeps responder in scope: returning would destroy it and end the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
