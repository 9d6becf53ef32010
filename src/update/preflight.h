// What an update run checks before it writes into the game folder: the size of
// the download against the free space, write access, and the elevated restart
// of the launcher when the folder is protected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdn/content_client.h"
#include "common/result.h"
#include "core/manifest.h"
#include "platform/elevation.h"

namespace kest {

inline constexpr std::uint64_t ONE_MIB = 1048576;
inline constexpr std::uint64_t ONE_GIB = 1073741824;
// HEAD requests made for the estimate: the first planned files only.
inline constexpr std::size_t ESTIMATE_SAMPLE = 32;
// How many of them are under way at once: each costs a connection's set-up and
// a round trip, which on a distant mirror add up when made one after another.
inline constexpr unsigned ESTIMATE_HEADS_AT_ONCE = 16;

// The estimate from the HEAD answers for the first min(planned, 32) files:
// S + max(S / k, 1 MiB) × (planned − k) for k known lengths summing to S, or
// max(planned × 2 MiB, 1 GiB) when none is known.
std::uint64_t estimate_from_lengths(std::size_t planned, const std::vector<std::optional<std::uint64_t>>& sampled);

// The sum of the planned files' lengths when the publisher's list gives every
// one (no request made); otherwise asks head_length for the first 32 planned
// files and estimates the download.
std::uint64_t estimate_download_size(const ContentClient& client, const std::string& base,
                                     const std::vector<ManifestEntry>& plan);
// The same, also giving the lengths known (listed, or announced by HEAD for the
// first files), by manifest path.
std::uint64_t estimate_download_size(const ContentClient& client, const std::string& base,
                                     const std::vector<ManifestEntry>& plan,
                                     std::map<std::string, std::uint64_t>& announced);

// The longest name and path Windows' file systems take, in UTF-16 units: one
// name (NTFS), and a whole path in the "\\?\" form, the prefix counted.
inline constexpr std::size_t MAX_NAME_UNITS = 255;
inline constexpr std::size_t MAX_PATH_UNITS = 32767;

// The length of UTF-8 text in UTF-16 units (a malformed byte counts as one).
std::size_t utf16_units(std::string_view utf8);

// Every file of the manifest fits those limits in its place under the game
// folder: each name of its path at most 255 units, the whole path ("\\?\",
// the game folder, a separator and the manifest path) at most 32767. Error, for
// the first that does not fit, naming the whole path:
// "Слишком длинное имя «{name}» ({n} символов UTF-16, допустимо 255): {path} /
// Name too long …" or "Слишком длинный путь ({n} символов UTF-16, допустимо
// 32767): {path} / Path too long …".
Status check_path_lengths(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& entries);

// Windows' limit for a path in the usual form, in UTF-16 units: MAX_PATH less
// the 12 that CreateDirectoryW keeps for a file name.
inline constexpr std::size_t SHORT_PATH_UNITS = 248;

// Some file of the manifest, in its place under the game folder, has a path of
// SHORT_PATH_UNITS or more: the run then works in the "\\?\" form.
bool reaches_short_path_limit(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& entries);

using AvailableBytes = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// The nearest existing folder at or above `path` (the path itself when none
// exists): the volume a folder about to be made will be on.
std::filesystem::path nearest_existing(const std::filesystem::path& path);

// The nearest existing folder at or above the game folder (the path itself when
// none exists) must have the estimate free. A failed query counts as enough.
// Error: "Недостаточно места на диске: нужно ~{} ГБ, свободно {} ГБ".
Status check_free_space(const std::filesystem::path& game_folder, std::uint64_t estimate);
Status check_free_space(const std::filesystem::path& game_folder, std::uint64_t estimate,
                        const AvailableBytes& available);

// Creates the folder when missing, then creates and deletes ".kest_wprobe_{pid}"
// in it, in a way that leaves no probe behind even when the process is killed.
// True when the file could be created.
bool probe_writable(const std::filesystem::path& folder);

// The process token is elevated (POSIX: the effective user is root).
bool is_elevated();

// This process runs the update-helper mode ("--update-game" or "/updategame").
bool running_as_update_helper();

// The error text says access was denied ("отказано в доступе", "access is
// denied", "os error 5", "permission denied"); "os error 5" is that code only,
// not "os error 53" or "os error 50". The one reading of a text that comes
// without a code; the launcher's own errors carry ErrorCode::AccessDenied.
bool is_access_denied(std::string_view error);

// The eight-line message for a folder the launcher may not write to.
std::string protected_folder_message(const std::filesystem::path& game_folder);

// The protected-folder message when the error's code is AccessDenied or the
// folder lies under Program Files; the error's text unchanged otherwise.
std::string explain_access_error(const std::filesystem::path& game_folder, const Error& error);
// The same for a text that comes without a code: whether access was denied is
// read from the text (is_access_denied).
std::string explain_access_error(const std::filesystem::path& game_folder, const std::string& error);

// "--update-game --game-dir " and the folder quoted by the Windows rules; with
// `published_at`, the publication time of the manifest the window accepted
// follows as " --published-at {seconds}": the helper takes nothing older.
std::string elevated_update_parameters(const std::filesystem::path& game_folder,
                                       std::optional<std::uint64_t> published_at = std::nullopt);

// The request that restarts `launcher` elevated for the game folder.
platform::ElevationRequest elevated_update_request(const std::filesystem::path& launcher,
                                                   const std::filesystem::path& game_folder,
                                                   std::optional<std::uint64_t> published_at = std::nullopt);

using ElevationRunner = std::function<platform::ElevatedRun(const platform::ElevationRequest&)>;

// Restarts the launcher elevated in update-helper mode for the game folder and
// waits for it: its exit code, or an error text ("Не удалось найти лаунчер: {}",
// the protected-folder message when the prompt was declined or no process came
// back, "Не удалось запросить права администратора (код {})." and that message
// otherwise).
Result<std::uint32_t> run_elevated_update(const std::filesystem::path& game_folder,
                                          std::optional<std::uint64_t> published_at = std::nullopt);
Result<std::uint32_t> run_elevated_update(const std::filesystem::path& game_folder,
                                          const std::filesystem::path& launcher, const ElevationRunner& runner,
                                          std::optional<std::uint64_t> published_at = std::nullopt);

// The protected-folder message, a line break and "(код выхода обновления: {})".
std::string elevated_exit_message(const std::filesystem::path& game_folder, std::uint32_t code);

}  // namespace kest
