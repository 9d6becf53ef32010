/*
 * Finds the folder the game is in, from the player's setting or by looking in likely places.
 * Detection first builds an ordered list of candidates without duplicates, then goes through it
 * with looser and looser tests. Resolving a setting searches the named folder first and falls back
 * on what was detected. Nothing is written to disk except when a named folder is prepared, which
 * creates it if it is missing.
 */
#include "core/game_folder.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "common/white_space.h"
#include "core/game_paths.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/user_profile.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// Levels searched below a starting folder, which is itself level zero.
constexpr int kSearchDepth = 3;
// The entry limits count files too, since the listing is cut before folders are picked out of it.
constexpr int kSearchEntries = 60;
constexpr int kExecutableFolders = 8;
constexpr int kUserFolderEntries = 50;
constexpr int kUserSubfolderEntries = 30;

// Existence tests follow links and take any error for absence. A long path is
// asked in the form the system takes at any length.
bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(platform::for_file_calls(p), ec);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(platform::for_file_calls(p), ec);
}

// The first `limit` entries of a folder in the order the system lists them;
// nothing when the folder cannot be listed.
std::vector<fs::path> first_entries(const fs::path& folder, int limit) {
  // The clamp keeps a negative limit from becoming a huge unsigned one.
  auto entries = platform::list_folder(folder, static_cast<std::size_t>(std::max(limit, 0)));
  return entries ? std::move(*entries) : std::vector<fs::path>{};
}

// Keeps the first of several equal paths, so the order of adding is the order of preference.
class CandidateList {
 public:
  void add(fs::path p) {
    for (const auto& known : paths_)
      if (same_path(known, p)) return;
    paths_.push_back(std::move(p));
  }
  std::vector<fs::path> paths() && { return std::move(paths_); }

 private:
  std::vector<fs::path> paths_;
};

// Likely names come first, then the folder itself, then two levels of its subfolders. The first
// three are added untested, as the later tests reject missing folders. At most 3 + 50 * (1 + 30) =
// 1553 paths come from one call.
void add_user_folder(CandidateList& list, const fs::path& folder) {
  list.add(folder / "282");
  list.add(folder / "KEST RUST");
  list.add(folder);
  for (const auto& entry : first_entries(folder, kUserFolderEntries)) {
    if (!dir_exists(entry)) continue;
    list.add(entry);
    for (const auto& inner : first_entries(entry, kUserSubfolderEntries))
      if (dir_exists(inner)) list.add(inner);
  }
}

}  // namespace

DetectionPlaces current_detection_places() {
  DetectionPlaces places;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) places.working_folder = std::move(cwd);
  fs::path exe = platform::executable_path();
  if (!exe.empty()) places.executable = std::move(exe);
  places.user_profile = platform::user_profile_folder();
  return places;
}

bool has_community_plugins(const fs::path& folder) {
  const fs::path plugins = folder / "BepInEx" / "plugins";
  return file_exists(plugins / "DiscordRPC.dll") && file_exists(plugins / "KestBooster.dll") &&
         file_exists(plugins / "KestSecurity.dll");
}

// One sign is enough here, while the plugin test needs all three of its files.
bool is_game_folder(const fs::path& folder) {
  if (!dir_exists(folder)) return false;
  if (has_community_plugins(folder)) return true;
  if (dir_exists(folder / "RustClient_Data")) return true;
  if (file_exists(folder / "UnityPlayer.dll")) return true;
  if (file_exists(folder / "GameAssembly.dll")) return true;
  return file_exists(folder / "RustClient.exe");
}

// Goes depth first, so a match deep in an early entry wins over one directly inside a later entry.
// Folder tests follow links, so the depth limit is also what ends a walk around a link loop.
std::optional<fs::path> search_game_folder(const fs::path& folder, int depth) {
  if (!dir_exists(folder)) return std::nullopt;
  if (is_game_folder(folder)) return folder;
  if (depth <= 0) return std::nullopt;
  for (const auto& entry : first_entries(folder, kSearchEntries)) {
    if (!dir_exists(entry)) continue;
    if (auto found = search_game_folder(entry, depth - 1)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> detect_game_folder() { return detect_game_folder(current_detection_places()); }

std::vector<fs::path> game_folder_candidates(const DetectionPlaces& places) {
  CandidateList list;
  if (places.working_folder) list.add(*places.working_folder);
  if (places.executable) {
    // For an executable /a/b/app this adds /a/b, /a and /, then stops at the root. A relative path
    // ends with an empty parent instead.
    fs::path folder = places.executable->parent_path();
    for (int i = 0; i < kExecutableFolders && !folder.empty(); ++i) {
      list.add(folder);
      fs::path parent = folder.parent_path();
      if (parent == folder) break;  // the root is its own parent
      folder = std::move(parent);
    }
  }
  if (places.user_profile) {
    add_user_folder(list, *places.user_profile / "Desktop");
    add_user_folder(list, *places.user_profile / "Downloads");
  }
  return std::move(list).paths();
}

std::optional<fs::path> detect_game_folder(const DetectionPlaces& places) {
  const auto candidates = game_folder_candidates(places);
  // Each pass covers the whole list before the next begins, so a late candidate with the plugins
  // beats an early one with only game files. The search below the candidates costs the most and
  // comes last.
  for (const auto& c : candidates)
    if (has_community_plugins(c)) return c;
  for (const auto& c : candidates)
    if (is_game_folder(c)) return c;
  for (const auto& c : candidates)
    if (auto found = search_game_folder(c, kSearchDepth)) return found;
  return std::nullopt;
}

Result<GameFolderResolution> resolve_game_folder(const LauncherSettings& settings) {
  return resolve_game_folder(settings, current_detection_places());
}

Result<GameFolderResolution> resolve_game_folder(const LauncherSettings& settings,
                                                 const DetectionPlaces& places) {
  GameFolderResolution result;
  // Detection runs even when a folder is named, because the result reports it and it is the
  // fallback.
  result.detected = detect_game_folder(places);
  const std::string named = trim_white_space(settings.gameDir);
  if (!named.empty()) {
    const fs::path p = u8path(named);
    // With D:\Games named and the game in D:\Games\Rust, the inner folder is taken. A named folder
    // without the game is still accepted if it exists; only a missing one gives way to the
    // detected folder.
    if (auto found = search_game_folder(p, kSearchDepth))
      result.folder = std::move(*found);
    else if (dir_exists(p))
      result.folder = p;
    else if (result.detected)
      result.folder = *result.detected;
    else
      return fail("Папка не найдена: " + named);
    return result;
  }
  if (!result.detected) return fail("Папка с игрой не найдена. Укажите её в Настройках.");
  result.folder = *result.detected;
  return result;
}

Result<NamedFolder> prepare_named_game_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(platform::for_file_calls(folder), ec)) return NamedFolder::Existing;
  const std::string shown = display_path(folder);
  // A relative path would be created under whatever the working folder is, so it is refused. One
  // that already exists has been accepted above.
  if (folder.empty() || !folder.is_absolute()) return fail("Папка не найдена: " + shown + " (нужен полный путь)");
  fs::create_directories(platform::for_file_calls(folder), ec);
  if (!ec && dir_exists(folder)) return NamedFolder::Created;
  // Refused access is a result and not an error, so the caller can tell it from a path that cannot
  // be created.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return NamedFolder::NeedsElevation;
  // A clear `ec` here means the creation reported no error, yet no folder is there.
  const std::string reason = ec ? platform::error_text(ec) : std::string("не папка");
  return fail("Папка не найдена: " + shown + " (" + reason + ")");
}

std::string display_path(const fs::path& folder) {
  fs::path shown = folder;
  // On Windows this turns forward slashes into backslashes; elsewhere the path stays as it is.
  shown.make_preferred();
  return path_utf8(shown);
}

}  // namespace kest
