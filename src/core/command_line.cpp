/*
 * Answers questions about an argument list without changing it or keeping state. The helper tests
 * and value lookups scan the whole list, so their flags may stand anywhere, while the help and
 * version test accepts only a list of exactly two entries.
 */
#include "core/command_line.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace kest {

namespace {
bool has_arg(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& s) { return s == a || s == b; });
}
}  // namespace

bool is_update_helper(const std::vector<std::string>& args) {
  return has_arg(args, "--update-game", "/updategame");
}

bool is_launch_helper(const std::vector<std::string>& args) {
  return has_arg(args, "--launch-game", "/launchgame");
}

std::optional<std::string> game_dir_argument(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--game-dir";
  constexpr std::string_view kPrefix = "--game-dir=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kFlag) {
      // The next argument is taken whatever it looks like, even if it is another flag.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // With nothing after the equals sign the result is an empty string, not nullopt.
    if (a.starts_with(kPrefix)) return a.substr(kPrefix.size());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> published_at_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--published-at") continue;
    const std::string& text = args[i + 1];
    std::uint64_t value = 0;
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits. The digit
    // test also keeps out signs and blanks. A bad value ends the search, so a later --published-at
    // is not tried.
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

InfoRequest info_request(const std::vector<std::string>& args) {
  if (args.size() != 2) return InfoRequest::none;
  const std::string& a = args[1];
  if (a == "--help" || a == "-h" || a == "/?") return InfoRequest::help;
  if (a == "--version") return InfoRequest::version;
  return InfoRequest::none;
}

}  // namespace kest
