#include "main/launch.h"

#include <system_error>

#include "common/text_case.h"
#include "common/white_space.h"
#include "core/game_lock.h"
#include "core/game_paths.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "update/user_folders.h"

namespace kest {

namespace fs = std::filesystem;

namespace {


Result<fs::path> real_launcher_path() {
  fs::path own = platform::executable_path();
  if (own.empty()) {
    // The system gave no path, and no reason with it.
    return fail("Не удалось найти путь лаунчера: система не сообщила путь исполняемого файла");
  }
  return own;
}

// A path in double quotes, as the first element of a command line.
std::string quoted_path(const fs::path& path) {
  std::string text(1, '"');
  text += path_utf8(path);
  text += '"';
  return text;
}

// The arguments a helper started with this command line receives, without the
// program path. On Windows the helper splits its command line itself.
std::vector<std::string> arguments_of(const std::string& command_line) {
  std::vector<std::string> args = platform::split_command_line(command_line);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool same_size(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  const auto size_a = fs::file_size(platform::for_file_calls(a), ec_a);
  const auto size_b = fs::file_size(platform::for_file_calls(b), ec_b);
  return !ec_a && !ec_b && size_a == size_b;
}

}  // namespace

LaunchSystem real_launch_system() {
  LaunchSystem s;
  s.launcher_path = real_launcher_path;
  s.start_process = platform::start_process;
  s.run_process = platform::run_process;
  s.resolve_game_folder = [](const LauncherSettings& settings) { return kest::resolve_game_folder(settings); };
  s.show_error = platform::show_error_message;
  s.take_game_lock = [](const fs::path& game_folder) { return platform::take_game_lock(game_lock_name(game_folder)); };
  return s;
}

bool is_canonical_launcher_name(const fs::path& file) {
  const std::string name = path_utf8(file.filename());
  if (name.size() != CANONICAL_LAUNCHER_NAME.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != CANONICAL_LAUNCHER_NAME[i]) return false;
  return true;
}

std::string launch_helper_arguments(const fs::path& game_folder) {
  return "--launch-game --game-dir " + quote_argument(path_utf8(game_folder));
}

std::string game_client_command_line(const fs::path& client, std::string_view options) {
  std::string line = quoted_path(client);
  if (!options.empty()) {
    line += ' ';
    line += options;
  }
  return line;
}

Status copy_launcher_to(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::is_regular_file(platform::for_file_calls(target), ec) && same_size(source, target)) return {};

  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    fs::create_directories(platform::for_file_calls(folder), ec);
    if (ec) return fail("Не удалось создать " + platform::shown_path(folder) + ": " + platform::error_text(ec));
  }

  fs::path temporary = target;
  temporary.replace_extension("exe.tmp");
  platform::remove_quietly(temporary);

  if (auto copied = platform::copy_file_over(source, temporary); !copied) {
    platform::remove_quietly(temporary);
    return fail("Не удалось скопировать лаунчер: " + copied.error());
  }

  platform::remove_quietly(target);
  if (auto renamed = platform::rename_file(temporary, target); !renamed) {
    platform::remove_quietly(temporary);
    return fail("Не удалось обновить " + platform::shown_path(target) + ": " + renamed.error());
  }
  return {};
}

Result<fs::path> prepare_launch_helper(const fs::path& game_folder, const LaunchSystem& system) {
  auto launcher = system.launcher_path();
  if (!launcher) return fail(launcher.error());

  // The running launcher itself, when it is the canonical file in the game folder.
  if (is_canonical_launcher_name(*launcher) && same_path(launcher->parent_path(), game_folder)) return *launcher;

  // Else a copy in the game folder; its failure is not reported.
  const fs::path in_game_folder = game_folder / fs::path(CANONICAL_LAUNCHER_NAME);
  if (copy_launcher_to(*launcher, in_game_folder)) return in_game_folder;

  // Else a copy in "KestLauncher" under LOCALAPPDATA (APPDATA is not used here).
  const auto local = platform::get_env("LOCALAPPDATA");
  if (!local) return fail("LOCALAPPDATA не задан");
  const fs::path folder = u8path(*local) / "KestLauncher";
  std::error_code ec;
  fs::create_directories(platform::for_file_calls(folder), ec);
  if (ec) return fail("Не удалось создать " + platform::shown_path(folder) + ": " + platform::error_text(ec));
  const fs::path in_data_folder = folder / fs::path(CANONICAL_LAUNCHER_NAME);
  if (auto copied = copy_launcher_to(*launcher, in_data_folder); !copied) return fail(copied.error());
  return in_data_folder;
}

Status start_launch_helper(const fs::path& helper, const std::string& helper_arguments,
                           const fs::path& working_folder, const LaunchSystem& system) {
  platform::ProcessLaunch launch;
  launch.application = helper;
  launch.command_line = quoted_path(helper) + ' ' + helper_arguments;
  launch.arguments = arguments_of(launch.command_line);
  launch.working_folder = working_folder;
  if (!system.start_process(launch))
    return fail("Не удалось запустить helper " + path_utf8(helper) + ": CreateProcess error");
  return {};
}

void hand_off_to_security_plugin(const fs::path&, const fs::path&) {
  // The game-side security plugin expects a hand-off right before each start of
  // the client. Its protocol is agreed with the plugin's authors separately and
  // is not part of this build: the client starts the same with or without it.
}

Status start_game_client(const fs::path& game_folder, const fs::path& client, const std::string& options,
                         const LaunchSystem& system) {
  hand_off_to_security_plugin(game_folder, client);

  platform::ProcessLaunch launch;
  launch.application = client;
  launch.command_line = game_client_command_line(client, options);
  // POSIX has no command line: the options reach the client as one argument,
  // as typed, and the client parses them itself.
  if (!options.empty()) launch.arguments.push_back(options);
  launch.working_folder = game_folder;
  launch.unicode_environment = true;
  if (!system.run_process(launch, CLIENT_INPUT_IDLE_WAIT))
    return fail("Не удалось запустить " + path_utf8(client) + ": CreateProcess error");
  return {};
}

Status launch_game_from_window(LauncherSettings& settings, const std::string& game_folder_field,
                               const std::string& launch_options_field, const LaunchSystem& system) {
  settings.launchArgs = trim_white_space(launch_options_field);
  if (std::string folder = trim_white_space(game_folder_field); !folder.empty()) settings.gameDir = std::move(folder);

  auto resolved = system.resolve_game_folder(settings);
  if (!resolved) return fail(resolved.error());
  const fs::path game_folder = resolved->folder;

  unlock_user_folders(game_folder);

  const fs::path client = game_folder / u8path(settings.gameExe);
  std::error_code ec;
  if (!fs::is_regular_file(platform::for_file_calls(client), ec))
    return fail("Не найден " + platform::shown_path(client));

  // The helper reads gameExe and launchArgs from the settings file.
  if (auto saved = save_settings(settings); !saved) return fail(saved.error());

  auto helper = prepare_launch_helper(game_folder, system);
  if (!helper) return fail(helper.error());
  return start_launch_helper(*helper, launch_helper_arguments(game_folder), game_folder, system);
}

}  // namespace kest
