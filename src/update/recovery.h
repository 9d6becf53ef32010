// Repairs of the launcher's own executable at start, chosen by the start-up check:
// install a plausible staged file, or download the offered build (whatever its
// version) when the executable itself is damaged and nothing is staged.
#pragma once

#include <filesystem>

#include "core/settings.h"
#include "update/self_update.h"

namespace kest {

// Restarted "recovered-from-new", or Skipped "Восстановление лаунчера (.new): {}".
// With publisher keys the staged file must pass check_staged_executable; one
// that does not is removed with its kept signature and nothing is installed.
SelfCheckOutcome recover_from_staged(const std::filesystem::path& target, const std::filesystem::path& staged,
                                     const SelfUpdateSystem& system = real_self_update_system());

// Restarted "recovered-from-cdn", or Skipped "Восстановление лаунчера (CDN): {}".
// When the staged file cannot be written next to T, the build goes to the local
// copy "kestlauncher.exe" in the data folder; when T cannot be replaced from it,
// the local copy is started instead.
SelfCheckOutcome recover_from_content_server(const LauncherSettings& settings, const std::filesystem::path& target,
                                             const SelfUpdateSystem& system = real_self_update_system());

}  // namespace kest
