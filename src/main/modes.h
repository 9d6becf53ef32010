// The update-helper and window modes of the entry point.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/game_folder.h"
#include "core/messages.h"
#include "core/settings.h"
#include "platform/instance_lock.h"

namespace kest {

// resolve_game_folder with the real detection places.
Result<GameFolderResolution> real_resolve_game_folder(const LauncherSettings& settings);

using UpdateRunFn = std::function<void(ProgressSender, std::filesystem::path, LauncherSettings)>;
using ResolveFolderFn = std::function<Result<GameFolderResolution>(const LauncherSettings&)>;

// How the update helper waits for the game started from its folder to end.
struct GameWait {
  std::function<bool(const std::filesystem::path&)> game_runs;
  std::function<void(std::chrono::milliseconds)> pause;
};
// game_runs_in (core/game_lock.h) and a sleep of the calling thread.
GameWait real_game_wait();
inline constexpr std::chrono::seconds GAME_WAIT_PAUSE{2};

// "--update-game": one update run for the folder of "--game-dir" (or the resolved
// one), reported on standard error. 0 when no error text arrived, 1 when one did,
// 2 when there is no game folder. While the game started from the folder runs,
// the run waits for its end (one line on standard error says so), asking again
// after every GAME_WAIT_PAUSE.
int run_update_helper_mode(const std::vector<std::string>& args, const UpdateRunFn& run,
                           const ResolveFolderFn& resolve = real_resolve_game_folder,
                           const GameWait& game_wait = real_game_wait());

// Receives records until the channel closes or a finished record arrives; every
// error text goes to standard error. Returns the exit status.
int consume_update_records(ProgressReceiver& records);

// The window mode: instance lock, start-up checks, then the window with the first
// renderer that works.
int run_window_mode();

using RestartFn = std::function<Status(const std::filesystem::path&)>;

// The restart of the start-up check with the instance lock released first, so
// that the new launcher finds it free instead of exiting as a second instance.
// When the new process cannot be started, `retake` takes the lock again (it
// gives whether the lock is held).
RestartFn restart_releasing_lock(platform::InstanceLock& lock, std::function<bool()> retake, RestartFn restart);

}  // namespace kest
