// What the elevated update run refuses: a link or mount point inside the game
// folder on the way to anything it deletes, unlocks or writes. An unelevated
// program in the player's account can plant one (a junction at BepInEx\plugins
// pointing into Program Files), and the administrator's rights would then reach
// wherever it points.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace kest {

// "Ссылка в папке игры: {path}. С правами администратора лаунчер не проходит по
// ссылкам и точкам монтирования; удалите ссылку и запустите обновление снова."
std::string link_refused_text(const std::filesystem::path& link);

// Passes when nothing from below `game_folder` down to `target` is a link (the
// game folder itself is not looked at; a `target` outside it passes: it is not
// the game folder's). Error code ErrorCode::LinkInPath, text link_refused_text.
Status no_link_below(const std::filesystem::path& game_folder, const std::filesystem::path& target);

// Passes when no file or folder anywhere under `folder` is a link; `folder`
// itself is not looked at. A folder that cannot be read fails with the
// system's error.
Status no_link_within(const std::filesystem::path& folder);

}  // namespace kest
