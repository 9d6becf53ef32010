#include "main/launch_mode.h"

#include <system_error>

#include "common/white_space.h"
#include "core/command_line.h"
#include "core/data_folder.h"
#include "main/launch.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "update/user_folders.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

Status launch_from_helper_mode(const fs::path& game_folder, const LauncherSettings& settings,
                               const LaunchSystem& system) {
  auto launcher = system.launcher_path();
  if (!launcher) return fail(launcher.error());
  // The canonical helper starts the client itself, wherever it lies, and holds
  // the game lock from before it touches the folder until the client has ended.
  const bool canonical = is_canonical_launcher_name(*launcher);
  platform::GameLockResult lock;
  if (canonical) {
    lock = system.take_game_lock(game_folder);
    switch (lock.outcome) {
      case platform::GameLockOutcome::HeldElsewhere:
        return fail("Игра уже запущена: " + path_utf8(game_folder));
      case platform::GameLockOutcome::Failed:
        // The game runs all the same; only a window started meanwhile cannot tell.
        append_debug_log("game lock failed: " + platform::system_error_text(lock.error_code));
        break;
      case platform::GameLockOutcome::Taken:
        break;
    }
  }

  const fs::path client = game_folder / u8path(settings.gameExe);
  unlock_user_folders(game_folder);
  std::error_code ec;
  if (!fs::is_regular_file(platform::for_file_calls(client), ec))
    return fail("Не найден " + platform::shown_path(client));

  if (canonical) return start_game_client(game_folder, client, trim_white_space(settings.launchArgs), system);

  // Any other name first places and starts a canonical helper, and does not wait.
  auto helper = prepare_launch_helper(game_folder, system);
  if (!helper) return fail(helper.error());
  return start_launch_helper(*helper, launch_helper_arguments(game_folder), game_folder, system);
}

}  // namespace

std::optional<int> run_game_launch_mode(const std::vector<std::string>& args, const LaunchSystem& system) {
  const LauncherSettings settings = load_settings();

  fs::path game_folder;
  if (auto argument = game_dir_argument(args)) {
    game_folder = u8path(*argument);
  } else if (auto resolved = system.resolve_game_folder(settings)) {
    game_folder = resolved->folder;
  } else {
    return std::nullopt;  // no folder: the window mode starts instead
  }

  auto launched = launch_from_helper_mode(game_folder, settings, system);
  if (launched) return 0;
  platform::write_stderr(launched.error() + "\n");
  system.show_error(MESSAGE_CAPTION, launched.error());
  return 1;
}

std::optional<int> run_game_launch_mode(const std::vector<std::string>& args) {
  return run_game_launch_mode(args, real_launch_system());
}

}  // namespace kest
