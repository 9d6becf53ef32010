// The launcher data folder ("KestLauncher" under LOCALAPPDATA, else APPDATA) and
// the debug log "kest-debug.log" in it.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace kest {

// Created with all missing parents on every call. Errors: "Не удалось найти AppData",
// "Не удалось создать {}: {}".
Result<std::filesystem::path> launcher_data_folder();

// Appends the text and a line feed to the debug log; never fails, never throws.
void append_debug_log(std::string_view text);

}  // namespace kest
