/*
 * Binds the application's replaceable system functions to the real clock, settings, folder
 * detection, update, status and launch code. Most entries only forward their arguments. The update
 * entry also attaches the caller's cancel token, and the two spawn entries decide who owns a
 * thread's end.
 */
#include "main/services.h"

#include <memory>
#include <thread>

#include "core/data_folder.h"
#include "core/game_lock.h"
#include "main/launch.h"
#include "platform/process.h"
#include "server_status/status_poll.h"
#include "update/update_run.h"
#include "update/verification.h"

namespace kest {

AppSystem real_app_system() {
  AppSystem s;
  s.now = [] { return Clock::now(); };
  s.load_settings = [] { return kest::load_settings(); };
  s.detect_game_folder = [] { return kest::detect_game_folder(); };
  s.resolve_game_folder = [](const LauncherSettings& settings) { return kest::resolve_game_folder(settings); };
  s.prepare_named_folder = [](const std::filesystem::path& folder) { return prepare_named_game_folder(folder); };
  s.total_physical_memory = [] { return platform::total_physical_memory(); };
  // A new system is built for every run, so a cancel token reaches only the run it was given to.
  s.update_run = [](ProgressSender progress, std::filesystem::path folder, LauncherSettings settings,
                    CancelToken cancel) {
    UpdateSystem env = real_update_system();
    env.cancel = std::move(cancel);
    run_update_with_access_check(std::move(progress), std::move(folder), std::move(settings), env);
  };
  s.verification_run = run_verification;
  s.status_poll = run_status_poll;
  // The settings go by reference: the launch arguments and folder stored by the launch reach the
  // caller even when it then fails.
  s.launch_game = [](LauncherSettings& settings, const std::string& folder, const std::string& options) {
    return launch_game_from_window(settings, folder, options);
  };
  s.game_runs = [](const std::filesystem::path& folder) { return game_runs_in(folder); };
  s.log = [](std::string_view line) { append_debug_log(line); };
  // Nothing can wait for a detached thread, so the job must own whatever it uses.
  s.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  s.spawn_joinable = [](std::function<void()> job) -> std::function<void()> {
    // std::function needs a copyable target and std::thread can only move, hence the shared
    // pointer. The returned function must be called before its last copy goes, since destroying a
    // joinable thread ends the process. A later repeat call does nothing.
    auto thread = std::make_shared<std::thread>(std::move(job));
    return [thread] {
      if (thread->joinable()) thread->join();
    };
  };
  return s;
}

}  // namespace kest
