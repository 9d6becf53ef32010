// Starting the game: the Play action of the window, the launch helper (a copy of
// the launcher named "kestlauncher.exe" that runs in the game-launch mode) and the
// start of the game client itself.
//
// Play -> save settings -> place the helper -> start it with
// "--launch-game --game-dir <folder>" -> the window closes. The helper takes the
// folder's game lock (platform/game_lock.h), starts the client in the game folder
// with the player's options, waits for it to end and lets the lock go: meanwhile
// a launcher window leaves the folder's files alone, and a second helper does not
// start a second client.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/windows_args.h"
#include "core/game_folder.h"
#include "core/settings.h"
#include "platform/game_lock.h"
#include "platform/spawn.h"

namespace kest {

inline constexpr std::string_view CANONICAL_LAUNCHER_NAME = "kestlauncher.exe";
inline constexpr std::chrono::milliseconds CLIENT_INPUT_IDLE_WAIT{15'000};
inline constexpr const char* MESSAGE_CAPTION = "KEST RUST";

// What a launch needs from the system. Tests replace single members.
struct LaunchSystem {
  // The running launcher's own executable. Error: "Не удалось найти путь лаунчера: {}".
  std::function<Result<std::filesystem::path>()> launcher_path;
  std::function<Status(const platform::ProcessLaunch&)> start_process;
  std::function<Result<int>(const platform::ProcessLaunch&, std::chrono::milliseconds)> run_process;
  std::function<Result<GameFolderResolution>(const LauncherSettings&)> resolve_game_folder;
  std::function<void(std::string_view caption, std::string_view text)> show_error;
  // The game lock of a game folder (platform::take_game_lock under game_lock_name).
  std::function<platform::GameLockResult(const std::filesystem::path& game_folder)> take_game_lock;
};

LaunchSystem real_launch_system();

// The file name equals "kestlauncher.exe" with the letters A-Z and a-z folded, and
// nothing else.
bool is_canonical_launcher_name(const std::filesystem::path& file);

// "--launch-game --game-dir " and the quoted folder.
std::string launch_helper_arguments(const std::filesystem::path& game_folder);

// The client in double quotes; one space and the options when they are not empty.
// The options are passed as typed: neither split nor escaped.
std::string game_client_command_line(const std::filesystem::path& client, std::string_view options);

// Copies the launcher to `target` through "<target>.exe.tmp" and a rename. A
// target of the same size counts as present and is kept. Errors:
// "Не удалось создать {}: {}", "Не удалось скопировать лаунчер: {}",
// "Не удалось обновить {}: {}".
Status copy_launcher_to(const std::filesystem::path& source, const std::filesystem::path& target);

// The helper executable: the running launcher itself when it is "kestlauncher.exe"
// in the game folder, else a copy in the game folder, else a copy in
// "KestLauncher" under LOCALAPPDATA. Only the last location's error is reported.
Result<std::filesystem::path> prepare_launch_helper(const std::filesystem::path& game_folder,
                                                    const LaunchSystem& system = real_launch_system());

// Starts the helper and does not wait. Error: "Не удалось запустить helper {}: CreateProcess error".
Status start_launch_helper(const std::filesystem::path& helper, const std::string& helper_arguments,
                           const std::filesystem::path& working_folder,
                           const LaunchSystem& system = real_launch_system());

// Starts the client in the game folder and waits for its end, whatever its exit
// code. Error: "Не удалось запустить {}: CreateProcess error".
Status start_game_client(const std::filesystem::path& game_folder, const std::filesystem::path& client,
                         const std::string& options, const LaunchSystem& system = real_launch_system());

// The hand-off that the game-side security plugin expects right before every
// start of the client.
void hand_off_to_security_plugin(const std::filesystem::path& game_folder, const std::filesystem::path& client);

// The Play action: stores the two fields in the settings, resolves the folder,
// saves the settings, places and starts the helper. On success the caller closes
// the window; an error text goes to `launch_error`.
Status launch_game_from_window(LauncherSettings& settings, const std::string& game_folder_field,
                               const std::string& launch_options_field,
                               const LaunchSystem& system = real_launch_system());

// The game-launch mode with the given system; run_game_launch_mode (launch_mode.h)
// is this with the real one. The canonical helper holds the folder's game lock
// from before the client starts until it has ended; when another helper holds it
// the client is not started and the error is "Игра уже запущена: {folder}". A lock
// the system cannot make does not stop the game (the debug log tells).
std::optional<int> run_game_launch_mode(const std::vector<std::string>& args, const LaunchSystem& system);

}  // namespace kest
