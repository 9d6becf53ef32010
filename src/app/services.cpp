// The real services behind AppState.
#include <thread>

#include "app/app_state.h"
#include "platform/process.h"
#include "update/update_run.h"

namespace kest {

namespace {

// Stand-ins for the pieces that have not landed yet. Each one reports that it is
// missing instead of pretending to work.
void verification_not_built(ProgressSender progress, std::filesystem::path, LauncherSettings, Language) {
  RunProgress record;
  // The stage goes out as its raw number, so the cast must stay in step with the Stage enum.
  record.stage = static_cast<std::uint8_t>(Stage::VerifyingFiles);
  record.status = "Проверка файлов ещё не собрана в этой сборке (verification not built yet)";
  // Copied while status still holds its text, because the record is moved away in the send below.
  record.error = record.status;
  record.finished = true;
  progress.send(std::move(record));
}

// Sends one default-constructed snapshot and returns, so there is no repeat polling.
void status_poll_not_built(StatusSender status) { status.send(ServerStatusSnapshot{}); }

Status launch_not_built(LauncherSettings&, const std::string&, const std::string&) {
  return fail("Запуск игры ещё не собран в этой сборке (game launch not built yet)");
}

}  // namespace

Services default_services() {
  Services s;
  s.now = [] { return Clock::now(); };
  s.load_settings = [] { return kest::load_settings(); };
  s.detect_game_folder = [] { return kest::detect_game_folder(); };
  s.resolve_game_folder = [](const LauncherSettings& settings) { return kest::resolve_game_folder(settings); };
  s.total_physical_memory = [] { return platform::total_physical_memory(); };
  s.update_run = run_update_with_access_check;
  s.verification_run = verification_not_built;
  s.status_poll = status_poll_not_built;
  s.launch_game = launch_not_built;
  // Nothing joins the detached thread, so a job must own or share whatever it uses and can't count
  // on its caller still being there. An exception that escapes the job ends the process through
  // std::terminate.
  s.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  return s;
}

}  // namespace kest
