// The window's state, the operations that start workers, and the per-frame update.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "common/cancel.h"
#include "common/result.h"
#include "core/game_folder.h"
#include "core/messages.h"
#include "core/settings.h"

namespace kest {

namespace window {
class Shell;
class App;
}  // namespace window

enum class Screen : std::uint8_t { Main = 0, Settings = 1 };

using Clock = std::chrono::steady_clock;

// Everything the state reaches outside itself. The defaults are the real ones;
// tests replace what they need.
struct AppSystem {
  std::function<Clock::time_point()> now;
  std::function<LauncherSettings()> load_settings;
  std::function<std::optional<std::filesystem::path>()> detect_game_folder;
  std::function<Result<GameFolderResolution>(const LauncherSettings&)> resolve_game_folder;
  // Save with a game folder that does not exist yet: makes it (a new install).
  std::function<Result<NamedFolder>(const std::filesystem::path&)> prepare_named_folder;
  std::function<std::optional<std::uint64_t>()> total_physical_memory;
  // Worker bodies. Each runs on its own thread (see `spawn` and `spawn_joinable`).
  // The update run writes files: it stops when its cancel token is cancelled.
  std::function<void(ProgressSender, std::filesystem::path, LauncherSettings, CancelToken)> update_run;
  std::function<void(ProgressSender, std::filesystem::path, LauncherSettings, Language)> verification_run;
  std::function<void(StatusSender)> status_poll;
  // The Play action: takes the settings record (it copies the fields into it and
  // saves it), the game-folder field and the launch-options field; on success the
  // launch helper runs and the window closes.
  std::function<Status(LauncherSettings&, const std::string&, const std::string&)> launch_game;
  // Whether the game started from this folder runs: its launch helper holds the
  // folder's game lock (game_runs_in, core/game_lock.h). Asked on the window's
  // thread; it answers at once.
  std::function<bool(const std::filesystem::path&)> game_runs;
  // A line for the debug log.
  std::function<void(std::string_view)> log;
  // Starts a detached thread.
  std::function<void(std::function<void()>)> spawn;
  // Starts a thread the window waits for before it goes (the update run); the
  // returned call joins it.
  std::function<std::function<void()>(std::function<void()>)> spawn_joinable;
};

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Going with the window: an update run in flight is cancelled and its worker
  // waited for (stop_update_run), so no thread is left writing files.
  ~AppState();

  AppSystem services;

  ServerStatusSnapshot server_status;
  bool ram_known = false;
  std::uint64_t ram_gib = 0;
  ImTextureID logo = nullptr;
  ImTextureID shop_icon = nullptr;
  ImTextureID telegram_icon = nullptr;
  ImTextureID vk_icon = nullptr;
  ImTextureID discord_icon = nullptr;
  std::array<ImTextureID, 4> slides{};  // only those drawn now are loaded (keep_needed_slides)
  std::array<bool, 4> slide_broken{};   // the picture could not be made into a texture
  std::optional<ProgressReceiver> progress_rx;
  std::optional<StatusReceiver> status_rx;
  LauncherSettings settings;
  std::string game_folder_edit;
  std::string launch_options_edit;
  RunProgress progress;
  std::string window_title;
  std::optional<std::string> detected_game_folder;
  std::optional<std::string> launch_error;
  // The update run in flight: its cancel request, whether the player asked, the
  // join of its worker, and Play's state before it started (a run cancelled
  // before it knew its files leaves Play as the last finished run left it).
  CancelToken run_cancel;
  bool cancel_requested = false;
  bool update_run_in_flight = false;
  std::function<void()> join_update_run;
  bool last_run_ok_before = false;
  // Why the start-up check did not update the launcher, when it failed: a dim line
  // under the main row for the life of the window. The next start checks again.
  std::optional<std::string> self_update_skipped;
  // The folder of the last run (the one whose game lock is probed) and whether
  // the game started from it runs. While it runs the footer says so, Play is not
  // offered and no update run starts; the update check starts by itself once the
  // game has ended. Probed while no run is in flight, every GAME_PROBE_INTERVAL.
  std::optional<std::filesystem::path> game_folder;
  bool game_running = false;
  Clock::time_point next_game_probe;
  Clock::time_point next_status_poll;
  Clock::time_point started_at;
  std::uint64_t fact_index = 0;
  Screen screen = Screen::Main;
  bool busy = false;
  bool last_run_ok = false;
  bool guide_open = false;
  bool full_list_open = false;
  std::uint8_t style_frames = 0;
};

inline constexpr std::chrono::seconds STATUS_POLL_INTERVAL{20};
inline constexpr std::chrono::seconds GAME_PROBE_INTERVAL{2};

// "KEST RUST — Launcher {}" with the launcher version.
std::string make_window_title();

// Whole GiB of physical memory, rounded down and raised to 1.
std::uint64_t ram_gib_from_bytes(std::uint64_t bytes);

// Creation steps without side effects outside the state: settings, detected folder,
// fields, clocks, memory, and the start-up check's failure when it had one.
// `start_first_runs` then starts the first update check and the first status poll.
std::unique_ptr<AppState> build_app_state(AppSystem services, std::string window_title,
                                          std::optional<std::string> self_update_skipped = std::nullopt);
void start_first_runs(AppState& state);

// The state as the window starts it, without the GPU parts (fonts, textures,
// styling): settings, detected folder, fields, memory, first update check and
// first status poll.
std::unique_ptr<AppState> make_app_state(AppSystem services, std::string window_title);

// While the game runs from the folder, no run starts: the footer tells that the
// update waits for the game, and the check starts when the game has ended.
void start_update_check(AppState& state);
// The same for a game folder the player named that does not exist yet and that
// only the update run's elevated helper may make: no resolution, the run gets it.
void start_update_check(AppState& state, const std::optional<std::filesystem::path>& new_folder);
// The Cancel button: the update run in flight stops at its next chunk or file.
void cancel_update_run(AppState& state);
// The window goes: cancels an update run in flight and waits for its worker, so
// that no thread is left writing files.
void stop_update_run(AppState& state);
// Whether the footer offers Cancel: an update run checks or downloads files and
// nobody asked yet.
bool can_cancel(const AppState& state);
// Whether the footer offers Update: the last run (a verification, or an update
// run that failed or was cancelled) left files to fetch, none is in flight and
// the game does not run.
bool can_offer_update(const AppState& state);
// Whether Play is offered: the last run ended without error, none is in flight
// and the game does not run already (no second client).
bool can_play(const AppState& state);
// The footer's status line: that the update waits for the game while it runs
// and no run is in flight, the cancelled run, the stopping one, else the run's
// own status.
std::string footer_status(const AppState& state);
// Whether the status line is drawn as an error: the run's error, unless the
// line tells about the game.
bool footer_status_is_error(const AppState& state);
// Verify files; like the update check, ignored while a run is in flight or the
// game runs.
void start_verification(AppState& state);
void start_status_poll(AppState& state);

// The pause between frames while the background cross-fades and nothing else
// moves: at most 30 frames a second.
inline constexpr std::chrono::milliseconds FADE_FRAME_INTERVAL{34};

// Steps of a frame before drawing: drain both channels, start a due status poll,
// probe the game lock when due (the end of the game starts the update check),
// and return the delay until the next repaint.
std::chrono::milliseconds frame_tick(AppState& state);

// The application the window shell runs: creation (debug log line, fonts, theme,
// styling, pictures, state) and the per-frame update.
std::unique_ptr<window::App> create_app_state(window::Shell& shell, const std::string& window_title,
                                                const std::string& renderer_name,
                                                AppSystem services,
                                                std::optional<std::string> self_update_skipped = std::nullopt);

}  // namespace kest
