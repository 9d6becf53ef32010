// The launcher data folder ("KestLauncher" under LOCALAPPDATA, else APPDATA) and
// the debug log "kest-debug.log" in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace kest {

// Created with all missing parents on every call. Errors: "Не удалось найти AppData",
// "Не удалось создать {}: {}".
Result<std::filesystem::path> launcher_data_folder();

// The data folder's place, without creating it; nullopt without AppData.
std::optional<std::filesystem::path> launcher_data_folder_location();

// Windows: a crash of this process from now on leaves a minidump in the data
// folder and a line naming it in the debug log (platform/crash_dump.h). Creates
// nothing now. Other systems: nothing.
void install_crash_dumps();

// Appends the text and a line feed to the debug log; never fails, never throws.
void append_debug_log(std::string_view text);

}  // namespace kest
