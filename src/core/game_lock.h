// The game lock of one game folder (platform/game_lock.h): what it is called and
// whether the game started from that folder runs.
#pragma once

#include <filesystem>
#include <string>

namespace kest {

// "kest-game-" and 16 hexadecimal digits of a 64-bit FNV-1a hash of the folder's
// key: the absolute path, normalised ("." and ".." components, doubled and
// trailing separators), with "/" for every separator and its letters lower-cased,
// as Windows compares folder names. Spellings of one folder give one name; the
// name holds no separator, so it fits a lock file name and a Windows object name.
std::string game_lock_name(const std::filesystem::path& game_folder);

// Whether a launch helper holds the folder's game lock now, that is, the game it
// started runs. A lock the system cannot read counts as free.
bool game_runs_in(const std::filesystem::path& game_folder);

}  // namespace kest
