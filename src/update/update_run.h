// The game update run: brings the game folder in line with the content server.
// The entry points the launcher uses come first; below them the services the run
// reaches the outside world through, so that tests can point it at their own
// content server and play the elevation prompt, and the run's separate steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cdn/content_client.h"
#include "common/cancel.h"
#include "common/result.h"
#include "core/digest_record.h"
#include "core/manifest.h"
#include "core/messages.h"
#include "core/settings.h"
#include "update/link_guard.h"
#include "update/preflight.h"

namespace kest {

// Sends progress records and ends with exactly one record with `finished` set.
void run_update(ProgressSender progress, std::filesystem::path game_folder, LauncherSettings settings);

// Checks write access first; runs the update here or in an elevated helper.
void run_update_with_access_check(ProgressSender progress, std::filesystem::path game_folder,
                                  LauncherSettings settings);

// ---- the run with its services ------------------------------------------------

// What the run reaches the outside world through. Tests replace single members.
struct UpdateSystem {
  std::function<Result<ContentClient>(std::string_view version)> build_client;
  std::function<std::vector<std::string>(const LauncherSettings&)> bases;
  std::function<bool()> is_elevated;
  std::function<bool()> is_update_helper;
  std::function<bool(const std::filesystem::path&)> probe_writable;
  // Runs the update in an elevated helper; `published_at` is the publication
  // time of the manifest this run accepted, when it checked signatures.
  std::function<Result<std::uint32_t>(const std::filesystem::path& game_folder,
                                      std::optional<std::uint64_t> published_at)>
      run_elevated_update;
  AvailableBytes available_bytes;
  // Whether two existing paths lie on one volume; empty: platform::same_volume.
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> same_volume;
  bool file_names_ignore_case = false;
  // The player's cancel: the run stops at the next chunk of a download or before
  // the next file, and ends with a record that has `cancelled` set.
  CancelToken cancel;
  // The publisher keys and the rollback memory; empty: nothing is checked.
  std::function<PublisherTrust()> publisher_trust;
  // The folder that keeps the digests of the game folder's files between runs
  // (the launcher's data folder); empty, or an error: nothing is remembered and
  // every file is read.
  std::function<Result<std::filesystem::path>()> data_folder;
  std::chrono::nanoseconds stamp_settle_time = STAMP_SETTLE_TIME;
  // The elevated run has opened a folder of the game (its path) to change
  // something in it: to clear it, sweep stray plugins or killed runs' staged
  // files from it, delete a dropped file or unlock what is below it. Called
  // before anything there changes; tests hold that moment open here (a file's
  // placement has ContentClient::before_placing). Empty: nothing is told.
  std::function<void(const std::filesystem::path& folder)> opened_folder;
};

// The real services: the built-in mirrors, this process's rights and arguments,
// the system's elevation prompt and free-space query.
UpdateSystem real_update_system();

void run_update(ProgressSender progress, std::filesystem::path game_folder, LauncherSettings settings,
                const UpdateSystem& env);
void run_update_with_access_check(ProgressSender progress, std::filesystem::path game_folder,
                                  LauncherSettings settings, const UpdateSystem& env);

// Deletes the contents of each listed folder (relative to the game folder) and
// keeps the folders. A path naming the game folder itself is passed over, so is
// one that does not exist. Errors (raw, before explain_access_error):
// "Не удалось открыть {}: {}", "Не удалось удалить {}: {}", or the system's text,
// each with the system error's code. With `through` (the elevated run) each
// listed folder is reached and emptied through the folders it opened: a link on
// the way to it or anywhere inside it is refused before anything in it is
// deleted (link_guard.h), and one swapped in meanwhile is refused as it is met.
Status clear_listed_folders(const std::filesystem::path& game_folder, const std::vector<std::string>& paths,
                            const OpenedGameFolder* through = nullptr);

// Deletes every DLL under BepInEx/plugins that no entry names. Names are
// compared as the file system does: with `ignore_case` (Windows) letter case
// makes no difference. With `through` (the elevated run) the folders are
// reached, read and changed through the folders it opened, and nothing is
// deleted when BepInEx/plugins is a link, has one on the way to it or holds
// one: the error names it (link_guard.h). Failures to delete are passed over.
void remove_stray_plugins(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& entries);
Status remove_stray_plugins(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& entries,
                            bool ignore_case, const OpenedGameFolder* through = nullptr);

}  // namespace kest
