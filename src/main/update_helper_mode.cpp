/*
 * Updates the game without a window: finds the folder, waits until the game there has closed, then
 * runs the update on a worker while the calling thread reads its records through a channel. The
 * exit status is 2 without a folder, 1 after a reported error and 0 otherwise.
 */
#include <thread>

#include "core/command_line.h"
#include "core/game_folder.h"
#include "core/game_lock.h"
#include "main/modes.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kest {

int consume_update_records(ProgressReceiver& records) {
  int status = 0;
  while (std::optional<RunProgress> record = records.recv()) {
    // An error does not end the loop, since more records may follow: an error record and then a
    // finished one without error still give 1.
    if (record->error) {
      platform::write_stderr(*record->error + "\n");
      status = 1;
    }
    if (record->finished) return record->error ? 1 : status;
  }
  return status;
}

Result<GameFolderResolution> real_resolve_game_folder(const LauncherSettings& settings) {
  return resolve_game_folder(settings);
}

GameWait real_game_wait() {
  GameWait wait;
  wait.game_runs = [](const std::filesystem::path& folder) { return game_runs_in(folder); };
  wait.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return wait;
}

int run_update_helper_mode(const std::vector<std::string>& args, const UpdateRunFn& run,
                           const ResolveFolderFn& resolve, const GameWait& game_wait) {
  LauncherSettings settings = load_settings();
  std::filesystem::path folder;
  // A folder named in the arguments wins, and resolve is then not called.
  if (auto dir = game_dir_argument(args)) {
    folder = u8path(*dir);
  } else if (auto resolved = resolve(settings)) {
    folder = resolved->folder;
  } else {
    platform::write_stderr("--update-game: game dir not found\n");
    return 2;
  }
  // The game's files stay as they are while it runs.
  if (game_wait.game_runs(folder)) {
    platform::write_stderr("--update-game: the game is running from " + display_path(folder) +
                           "; the update starts when it closes\n");
    // The game was just seen running, so the pause comes before the next probe.
    do game_wait.pause(GAME_WAIT_PAUSE);
    while (game_wait.game_runs(folder));
  }
  auto [tx, rx] = make_channel<RunProgress>();
  std::thread worker([run, tx = std::move(tx), folder = std::move(folder), settings = std::move(settings)]() mutable {
    run(std::move(tx), std::move(folder), std::move(settings));
  });
  const int status = consume_update_records(rx);
  // The run still lets go of what it holds (its connections among them) after its
  // last record; the process ends only after that, never while it does.
  worker.join();
  return status;
}

}  // namespace kest
