// The player's settings record and its file "config.json" in the launcher data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kest {

enum class Mirror : std::uint8_t { ru = 0, nl = 1 };
enum class Language : std::uint8_t { ru = 0, en = 1 };

struct LauncherSettings {
  Mirror mirror = Mirror::ru;
  std::string serverIp;
  std::string serverPort;
  std::string scheme;
  std::string gameExe;
  std::string gameDir;
  std::string launchArgs;
  Language language = Language::ru;
  std::string discord;
  std::string telegram;
  std::string vk;
  std::string shop;

  bool operator==(const LauncherSettings&) const = default;
};

// The built-in host address of a mirror (deployment value).
std::string mirror_address(Mirror mirror);

LauncherSettings default_settings();

// "<launcher data folder>/config.json", or the data folder's error text.
Result<std::filesystem::path> settings_path();

// Never fails: a missing, unreadable or malformed file gives the defaults.
LauncherSettings load_settings();

// Error: "Не удалось сохранить {}: {}" (path, system error text), or the data
// folder's error text.
Status save_settings(const LauncherSettings& settings);

// The pure halves of load and save, for tests and fuzzing.
// parse: the strict reader (object or array form); an error text on any fault.
Result<LauncherSettings> parse_settings(std::string_view text);
// Fills serverIp from the mirror and defaults blank serverPort/gameExe, bad scheme.
void normalize_settings(LauncherSettings& settings);
// The 14-line layout the file is written in.
std::string serialize_settings(const LauncherSettings& settings);

}  // namespace kest
