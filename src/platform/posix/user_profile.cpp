#include "platform/user_profile.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace kest::platform {

std::optional<std::filesystem::path> user_profile_folder() {
  // The nearest equivalent of the Windows profile folder is the home folder.
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto value = get_env(name);
    if (value && !value->empty()) return u8path(*value);
  }
  return std::nullopt;
}

}  // namespace kest::platform
