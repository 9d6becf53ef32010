// The game-launch mode ("--launch-game"): starts the game client and waits for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kest {

// The exit status, or nullopt when no game folder was found (the caller then goes
// on with the window mode as if the argument were absent).
std::optional<int> run_game_launch_mode(const std::vector<std::string>& args);

}  // namespace kest
