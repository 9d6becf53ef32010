// The update-helper and window modes of the entry point.
#pragma once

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

// "--update-game": one update run for the folder of "--game-dir" (or the resolved
// one), reported on standard error. 0 when no error text arrived, 1 when one did,
// 2 when there is no game folder.
int run_update_helper_mode(const std::vector<std::string>& args, const UpdateRunFn& run,
                           const ResolveFolderFn& resolve = real_resolve_game_folder);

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
