// The game folder rule, the bounded search, detection and resolution.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/settings.h"

namespace kest {

struct GameFolderResolution {
  std::filesystem::path folder;                   // the chosen game folder
  std::optional<std::filesystem::path> detected;  // what detection found, if anything
};

// Where detection looks. Each place left out is skipped.
struct DetectionPlaces {
  std::optional<std::filesystem::path> working_folder;
  std::optional<std::filesystem::path> executable;    // the launcher's own executable file
  std::optional<std::filesystem::path> user_profile;  // holds "Desktop" and "Downloads"
};

// The process's working folder, executable and the player's profile folder.
DetectionPlaces current_detection_places();

// The folders detection examines, in order and without duplicates: the working
// folder, the executable's folder and up to 7 of its parents, then for Desktop
// and Downloads under the profile: "282", "KEST RUST", the folder itself and the
// folders among its first 50 entries, each followed by the folders among that
// folder's first 30 entries.
std::vector<std::filesystem::path> game_folder_candidates(const DetectionPlaces& places);

bool has_community_plugins(const std::filesystem::path& folder);
bool is_game_folder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> search_game_folder(const std::filesystem::path& folder, int depth);

std::optional<std::filesystem::path> detect_game_folder();
std::optional<std::filesystem::path> detect_game_folder(const DetectionPlaces& places);

// Errors: "Папка с игрой не найдена. Укажите её в Настройках.", "Папка не найдена: {}".
Result<GameFolderResolution> resolve_game_folder(const LauncherSettings& settings);
Result<GameFolderResolution> resolve_game_folder(const LauncherSettings& settings,
                                                 const DetectionPlaces& places);

// A game folder the player named on the settings screen, for a new install.
enum class NamedFolder {
  Existing,        // it is there already
  Created,         // it was made now, with the missing folders above it
  NeedsElevation,  // making it was refused: the update run's elevated helper makes it
};

// Makes the named folder when it does not exist yet. A refusal of access is left
// to the update run's elevation; any other failure gives "Папка не найдена: {}
// ({reason})".
Result<NamedFolder> prepare_named_game_folder(const std::filesystem::path& folder);

// How a folder is shown to the player (native separators, UTF-8).
std::string display_path(const std::filesystem::path& folder);

}  // namespace kest
