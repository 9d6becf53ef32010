/*
 * Works out where the launcher keeps its data and writes the debug log there. The environment
 * gives a root, a second step adds the launcher's folder name without touching the disk, and a
 * third creates that folder. Crash dump set-up stops at the second step, while each log line goes
 * through the third.
 */
#include "core/data_folder.h"

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "platform/crash_dump.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kest {

namespace {

// The AppData names are tried on every system, so on Linux they win over the XDG rule when set.
std::optional<std::filesystem::path> data_root() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (auto v = platform::get_env(name)) return u8path(*v);
  }
#ifndef _WIN32
  // Linux has no AppData: follow the XDG base directory rule before giving up.
  if (auto v = platform::get_env("XDG_DATA_HOME"); v && !v->empty()) return u8path(*v);
  if (auto v = platform::get_env("HOME"); v && !v->empty()) return u8path(*v) / ".local" / "share";
#endif
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> launcher_data_folder_location() {
  auto root = data_root();
  if (!root) return std::nullopt;
  return *root / "KestLauncher";
}

Result<std::filesystem::path> launcher_data_folder() {
  auto location = launcher_data_folder_location();
  if (!location) return fail("Не удалось найти AppData");
  const std::filesystem::path& folder = *location;
  const std::filesystem::path at = platform::for_file_calls(folder);
  std::error_code ec;
  std::filesystem::create_directories(at, ec);
  // Success of the creation is not enough. When the place turns out not to be a folder and `ec` is
  // still clear, a reason is put in so that the message has one.
  if (ec || !std::filesystem::is_directory(at, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail("Не удалось создать " + path_utf8(folder) + ": " + platform::error_text(ec));
  }
  return folder;
}

void install_crash_dumps() {
  if (auto folder = launcher_data_folder_location()) platform::install_crash_dumps(*folder, *folder / "kest-debug.log");
}

void append_debug_log(std::string_view text) {
  // Without a usable data folder the bare name stays, and the line goes to the working folder.
  std::filesystem::path file = "kest-debug.log";
  if (auto folder = launcher_data_folder()) file = *folder / "kest-debug.log";
  std::string line(text);
  line += '\n';
  (void)platform::append_to_file(file, line);
}

}  // namespace kest
