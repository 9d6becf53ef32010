// Placeholder until the game launch lands: the mode says so and fails.
#include "main/launch_mode.h"

#include "platform/process.h"

namespace kest {

std::optional<int> run_game_launch_mode(const std::vector<std::string>&) {
  platform::write_stderr("--launch-game: game launch not built yet\n");
  return 1;
}

}  // namespace kest
