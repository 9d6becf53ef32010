#include "main/entry.h"

#include "core/command_line.h"
#include "main/launch_mode.h"
#include "main/modes.h"
#include "update/update_run.h"

namespace kest {

int run_entry(const std::vector<std::string>& args) {
  // The update helper wins over the launch helper when both are given.
  if (is_update_helper(args)) return run_update_helper_mode(args, run_update);
  if (is_launch_helper(args)) {
    if (auto status = run_game_launch_mode(args)) return *status;
  }
  return run_window_mode();
}

}  // namespace kest
