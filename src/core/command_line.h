// The three command-line tests. Arguments are compared whole, exactly and
// case-sensitively; args[0] is the program path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kest {

bool is_update_helper(const std::vector<std::string>& args);
bool is_launch_helper(const std::vector<std::string>& args);
// "--game-dir X" gives X ("--game-dir" as the last argument gives nothing and ends the
// scan); "--game-dir=X" gives X. The first match wins.
std::optional<std::string> game_dir_argument(const std::vector<std::string>& args);

}  // namespace kest
