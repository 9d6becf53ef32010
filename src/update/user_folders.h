// The player's configuration folders of the game ("cfg" and "BepInEx/config"): the
// game and its plugins must be able to write there, so the launcher clears the
// read-only attribute below them before every update and every launch.
#pragma once

#include <filesystem>
#include <optional>

#include "update/link_guard.h"

namespace kest {

// For each of "cfg" and "BepInEx/config" under the game folder that is a folder:
// clears the read-only attribute of the folder and of everything below it,
// through the folders opened on the way. A failure on an item stops the descent
// below that item; all failures are ignored. A link (or mount point) on the way
// or below is never followed nor changed: the first one met is returned, for
// the elevated run to refuse.
std::optional<std::filesystem::path> unlock_user_folders(const std::filesystem::path& game_folder);
// The same in the game folder the elevated run opened; each of the two folders
// is told to it (OpenedGameFolder::opened) once open, before anything in it changes.
std::optional<std::filesystem::path> unlock_user_folders(const OpenedGameFolder& game);

}  // namespace kest
