// The command-line tests. Arguments are compared whole, exactly and
// case-sensitively; args[0] is the program path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kest {

bool is_update_helper(const std::vector<std::string>& args);
bool is_launch_helper(const std::vector<std::string>& args);
// "--game-dir X" gives X ("--game-dir" as the last argument gives nothing and ends the
// scan); "--game-dir=X" gives X. The first match wins.
std::optional<std::string> game_dir_argument(const std::vector<std::string>& args);

// "--published-at N": the publication time (Unix seconds, decimal digits only)
// of the manifest the window that started an update helper accepted; nothing
// when absent or not such a number.
std::optional<std::uint64_t> published_at_argument(const std::vector<std::string>& args);

// A command line of one argument that asks for the help text ("--help", "-h",
// "/?") or the version ("--version"); any other command line asks for neither and
// is read by the tests above.
enum class InfoRequest { none, help, version };
InfoRequest info_request(const std::vector<std::string>& args);

}  // namespace kest
