#include "app/app_state.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "app/slideshow.h"
#include "app/texts.h"
#include "common/white_space.h"
#include "core/version.h"

namespace kest {

namespace {

RunProgress fresh_record(std::string status) {
  RunProgress p;
  p.status = std::move(status);
  return p;
}

// Asks whether the game runs from the state's folder, and when to ask next.
bool probe_game(AppState& state) {
  const bool was_running = state.game_running;
  state.game_running = state.game_folder && state.services.game_runs(*state.game_folder);
  state.next_game_probe = state.services.now() + GAME_PROBE_INTERVAL;
  if (state.game_running && !was_running)
    state.services.log("the game runs from " + display_path(*state.game_folder) + ": no update until it ends");
  if (was_running && !state.game_running) state.services.log("the game has ended");
  return state.game_running;
}

// Starts a run unless one is in flight: resolves the game folder (its error
// becomes the status), shows the run's first status and hands the worker the
// sending end, the folder and copies of what it needs. No run starts while the
// game runs from the folder: the launcher leaves the folder alone meanwhile.
template <class StartWorker>
void start_run(AppState& state, RunProgress fresh, StartWorker start_worker,
               const std::optional<std::filesystem::path>& named = std::nullopt) {
  if (state.busy) return;
  auto resolved = named ? Result<GameFolderResolution>(GameFolderResolution{*named, std::nullopt})
                        : state.services.resolve_game_folder(state.settings);
  if (!resolved.ok()) {
    state.progress.status = resolved.error();
    state.progress.error = resolved.error();
    state.progress.files_to_fetch = 0;
    state.last_run_ok = false;
    return;
  }
  GameFolderResolution r = std::move(resolved.value());
  if (!named)
    state.detected_game_folder =
        r.detected ? std::optional<std::string>(display_path(*r.detected)) : std::nullopt;
  state.game_folder = r.folder;
  if (probe_game(state)) return;
  state.busy = true;
  state.last_run_ok_before = state.last_run_ok;
  state.last_run_ok = false;
  state.progress = std::move(fresh);
  auto [tx, rx] = make_channel<RunProgress>();
  state.progress_rx.reset();
  state.progress_rx.emplace(std::move(rx));
  start_worker(std::move(tx), std::move(r.folder));
}

std::chrono::milliseconds repaint_delay(const AppState& state, Clock::time_point now) {
  const double t = std::chrono::duration<double>(now - state.started_at).count();
  const SlideshowState show = slideshow(t);
  if (state.progress.percent != 0 || state.busy) return std::chrono::milliseconds(16);
  // A cross-fade of two still pictures looks no smoother at more than 30 frames
  // a second.
  if (show.fading) return FADE_FRAME_INTERVAL;
  const double ms = std::ceil(show.seconds_to_next_fade * 1000.0);
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(ms, 50.0, 2000.0)));
}

}  // namespace

std::string make_window_title() { return std::string("KEST RUST — Launcher ") + LAUNCHER_VERSION; }

std::uint64_t ram_gib_from_bytes(std::uint64_t bytes) { return std::max<std::uint64_t>(bytes >> 30, 1); }

std::unique_ptr<AppState> build_app_state(AppSystem services, std::string window_title,
                                          std::optional<std::string> self_update_skipped) {
  auto state = std::make_unique<AppState>();
  state->self_update_skipped = std::move(self_update_skipped);
  state->services = std::move(services);
  AppState& s = *state;
  s.settings = s.services.load_settings();
  auto detected = s.services.detect_game_folder();
  if (detected) s.detected_game_folder = display_path(*detected);
  if (!trim_white_space(s.settings.gameDir).empty())
    s.game_folder_edit = s.settings.gameDir;
  else if (s.detected_game_folder)
    s.game_folder_edit = *s.detected_game_folder;
  s.launch_options_edit = s.settings.launchArgs;
  s.window_title = std::move(window_title);
  const auto now = s.services.now();
  s.next_status_poll = now;
  s.started_at = now;
  if (auto bytes = s.services.total_physical_memory()) {
    s.ram_known = true;
    s.ram_gib = ram_gib_from_bytes(*bytes);
  }
  return state;
}

void start_first_runs(AppState& s) {
  start_update_check(s);
  start_status_poll(s);
}

std::unique_ptr<AppState> make_app_state(AppSystem services, std::string window_title) {
  auto state = build_app_state(std::move(services), std::move(window_title));
  start_first_runs(*state);
  return state;
}

void start_update_check(AppState& state) { start_update_check(state, std::nullopt); }

void start_update_check(AppState& state, const std::optional<std::filesystem::path>& new_folder) {
  start_run(state, fresh_record(std::string(tr(text_checking_updates, state.settings.language))), [&](ProgressSender tx, std::filesystem::path folder) {
    // The last update run's worker has sent its last record; it ends at once.
    if (state.join_update_run) std::exchange(state.join_update_run, nullptr)();
    state.run_cancel = CancelToken();
    state.cancel_requested = false;
    state.update_run_in_flight = true;
    state.join_update_run =
        state.services.spawn_joinable([run = state.services.update_run, tx = std::move(tx), folder = std::move(folder),
                                       settings = state.settings, cancel = state.run_cancel]() mutable {
          run(std::move(tx), std::move(folder), settings, cancel);
        });
  }, new_folder);
}

AppState::~AppState() { stop_update_run(*this); }

bool can_cancel(const AppState& state) {
  // While it checks the files in place (which may read many gigabytes) and
  // while it downloads.
  const Stage stage = state.progress.stage;
  return state.busy && state.update_run_in_flight && !state.cancel_requested &&
         (stage == Stage::CheckingClient || stage == Stage::DownloadingUpdate);
}

bool can_offer_update(const AppState& state) {
  return !state.busy && !state.game_running && state.progress.finished && state.progress.files_to_fetch != 0;
}

bool can_play(const AppState& state) { return !state.busy && state.last_run_ok && !state.game_running; }

std::string footer_status(const AppState& state) {
  const Language lang = state.settings.language;
  if (state.game_running && !state.busy) return std::string(tr(text_game_running, lang));
  if (state.progress.cancelled) return std::string(tr(text_update_cancelled, lang));
  // From the Cancel click until the run's last record the line says the run is
  // stopping.
  if (state.busy && state.cancel_requested) return std::string(tr(text_cancelling, lang));
  return state.progress.status;
}

bool footer_status_is_error(const AppState& state) {
  return state.progress.error.has_value() && !(state.game_running && !state.busy);
}

void cancel_update_run(AppState& state) {
  if (!state.busy || !state.update_run_in_flight || state.cancel_requested) return;
  state.run_cancel.cancel();
  state.cancel_requested = true;
}

void stop_update_run(AppState& state) {
  state.run_cancel.cancel();
  if (state.join_update_run) std::exchange(state.join_update_run, nullptr)();
}

void start_verification(AppState& state) {
  if (!state.busy) state.update_run_in_flight = false;
  RunProgress fresh = fresh_record(std::string(tr(text_verifying_files, state.settings.language)));
  fresh.stage = Stage::VerifyingFiles;
  start_run(state, std::move(fresh), [&](ProgressSender tx, std::filesystem::path folder) {
    state.services.spawn([run = state.services.verification_run, tx = std::move(tx), folder = std::move(folder),
                          settings = state.settings, language = state.settings.language]() mutable {
      run(std::move(tx), std::move(folder), settings, language);
    });
  });
}

void start_status_poll(AppState& state) {
  auto [tx, rx] = make_channel<ServerStatusSnapshot>();
  state.status_rx.reset();
  state.status_rx.emplace(std::move(rx));
  state.services.spawn([poll = state.services.status_poll, tx = std::move(tx)]() mutable { poll(std::move(tx)); });
  state.next_status_poll = state.services.now() + STATUS_POLL_INTERVAL;
}

std::chrono::milliseconds frame_tick(AppState& state) {
  // The status channel.
  if (state.status_rx) {
    ServerStatusSnapshot snapshot;
    switch (state.status_rx->try_recv(snapshot)) {
      case RecvStatus::Value:
        state.server_status = std::move(snapshot);
        state.status_rx.reset();
        break;
      case RecvStatus::Disconnected:
        state.status_rx.reset();
        break;
      case RecvStatus::Empty:
        break;
    }
  }
  // A due status poll.
  const auto now = state.services.now();
  if (now >= state.next_status_poll && !state.status_rx) start_status_poll(state);
  // The progress channel, record after record.
  while (state.progress_rx) {
    RunProgress record;
    const RecvStatus got = state.progress_rx->try_recv(record);
    if (got == RecvStatus::Empty) break;
    if (got == RecvStatus::Disconnected) {
      state.busy = false;
      state.progress_rx.reset();
      break;
    }
    state.progress = std::move(record);
    if (state.progress.finished) {
      state.busy = false;
      // A cancelled run that stopped before the plan was known leaves Play as
      // the last finished run left it; one that left files to fetch, like a
      // failed one, leaves Play disabled.
      if (state.progress.cancelled)
        state.last_run_ok = state.progress.files_to_fetch == 0 && state.last_run_ok_before;
      else
        state.last_run_ok = !state.progress.error.has_value();
      state.progress_rx.reset();
      break;
    }
  }
  // The game lock, while no run is in flight: the game may have started from
  // the folder meanwhile, or ended; its end starts the update check.
  if (!state.busy && state.game_folder && now >= state.next_game_probe) {
    const bool was_running = state.game_running;
    if (!probe_game(state) && was_running) start_update_check(state);
  }
  // When to paint next: at once while something moves, else at the next fade,
  // and while the game runs no later than the next probe of its lock.
  const auto delay = repaint_delay(state, now);
  if (!state.game_running || state.busy) return delay;
  const auto to_probe = std::chrono::ceil<std::chrono::milliseconds>(state.next_game_probe - now);
  return std::clamp(to_probe, std::chrono::milliseconds(0), delay);
}

}  // namespace kest
