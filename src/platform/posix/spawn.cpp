#include "platform/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/windows_args.h"
#include "platform/process.h"

extern char** environ;

namespace kest::platform {

namespace {

Result<pid_t> spawn(const ProcessLaunch& launch) {
  std::vector<std::string> argv_text;
  argv_text.reserve(launch.arguments.size() + 1);
  argv_text.push_back(launch.application.string());
  for (const std::string& a : launch.arguments) argv_text.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return system_error(static_cast<std::uint32_t>(err));
  // Windows starts these children without inheriting handles; here the nearest
  // thing is to close every descriptor above the three standard streams.
  int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0 && launch.working_folder)
    err = posix_spawn_file_actions_addchdir_np(&actions, launch.working_folder->c_str());
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, launch.application.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return system_error(static_cast<std::uint32_t>(err));
  return pid;
}

}  // namespace

Status start_process(const ProcessLaunch& launch) {
  auto pid = spawn(launch);
  if (!pid) return fail(pid.error());
  // Not waited for: the child is reaped by whoever inherits it when this
  // process ends (a launcher that restarts or hands over ends right after).
  return {};
}

Result<int> run_process(const ProcessLaunch& launch, std::chrono::milliseconds) {
  // No input-idle state exists here: the wait for the end is all there is.
  auto pid = spawn(launch);
  if (!pid) return fail(pid.error());
  int status = 0;
  for (;;) {
    if (::waitpid(*pid, &status, 0) >= 0) break;
    if (errno != EINTR) return 0;  // cannot happen for our own child; treat as ended
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

}  // namespace kest::platform

namespace kest::platform {

std::vector<std::string> split_command_line(std::string_view line) { return split_windows_command_line(line); }

}  // namespace kest::platform
