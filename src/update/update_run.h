// The game update run: brings the game folder in line with the content server.
#pragma once

#include <filesystem>

#include "core/messages.h"
#include "core/settings.h"

namespace kest {

// Sends progress records and ends with exactly one record with `finished` set.
void run_update(ProgressSender progress, std::filesystem::path game_folder, LauncherSettings settings);

// Checks write access first; runs the update here or in an elevated helper.
void run_update_with_access_check(ProgressSender progress, std::filesystem::path game_folder,
                                  LauncherSettings settings);

}  // namespace kest
