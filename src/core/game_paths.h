// Paths inside the game folder. A path that comes from the content server reaches
// the disk only through join_game_path, which checks it first.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace kest {

// The game folder joined with a server-supplied relative path ("/" or "\"
// separated). The path passes check_manifest_path first and its error is the
// result otherwise. The components are appended as text, so no component can
// replace the folder's root or drive; "." and empty components are dropped.
Result<std::filesystem::path> join_game_path(const std::filesystem::path& game_folder,
                                             std::string_view server_path);

// Path equality component by component: separators, a doubled or a trailing
// separator make no difference; letter case is compared exactly.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kest
