// Placeholder until the update engine lands: every run ends at once with an error
// that says so, so neither the window nor the --update-game mode reports success.
#include "update/update_run.h"

namespace kest {

namespace {
void finish_not_built(ProgressSender& progress) {
  RunProgress record;
  record.status = "Обновление игры ещё не собрано в этой сборке (update engine not built yet)";
  record.error = record.status;
  record.finished = true;
  progress.send(std::move(record));
}
}  // namespace

void run_update(ProgressSender progress, std::filesystem::path, LauncherSettings) { finish_not_built(progress); }

void run_update_with_access_check(ProgressSender progress, std::filesystem::path, LauncherSettings) {
  finish_not_built(progress);
}

}  // namespace kest
