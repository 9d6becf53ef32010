// The system's folder picker.
#pragma once

#include <filesystem>
#include <optional>

namespace kest::platform {

// Shows the picker (no title, no start folder) and waits for the player. The chosen
// folder, or nullopt when the player cancelled or no picker could be shown.
std::optional<std::filesystem::path> pick_folder();

}  // namespace kest::platform
