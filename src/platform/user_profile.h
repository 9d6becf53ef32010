// The player's profile folder, under which Desktop and Downloads live.
#pragma once

#include <filesystem>
#include <optional>

namespace kest::platform {

// Windows: USERPROFILE. Other systems have no USERPROFILE of their own, so there
// USERPROFILE is honoured when set and HOME is the fallback. A variable that is
// set but empty counts as not set (an empty profile would make "Desktop" a path
// relative to the working folder).
std::optional<std::filesystem::path> user_profile_folder();

}  // namespace kest::platform
