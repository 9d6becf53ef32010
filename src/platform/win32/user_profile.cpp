/*
 * Takes the user's folder from USERPROFILE and treats an empty value like a missing one.
 */
#include "platform/user_profile.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace kest::platform {

std::optional<std::filesystem::path> user_profile_folder() {
  auto value = get_env("USERPROFILE");
  if (!value || value->empty()) return std::nullopt;
  return u8path(*value);
}

}  // namespace kest::platform
