#include "platform/folder_picker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/paths.h"

extern char** environ;

namespace kest::platform {

namespace {

enum class Outcome { not_started, cancelled, picked };

// Runs a picker program directly (no shell) and reads the folder it prints.
Outcome run_picker(std::vector<std::string> args, std::string& folder) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Outcome::not_started;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Outcome::not_started;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The programs end their answer with one line feed; exit status 1 means cancel.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return Outcome::cancelled;
  folder = std::move(out);
  return Outcome::picked;
}

}  // namespace

// The desktop's picker dialog runs as its own program (zenity, else kdialog), and
// the window waits for it like it would for a modal dialog on Windows.
std::optional<std::filesystem::path> pick_folder() {
  std::string folder;
  Outcome got = run_picker({"zenity", "--file-selection", "--directory"}, folder);
  if (got == Outcome::not_started) got = run_picker({"kdialog", "--getexistingdirectory"}, folder);
  if (got != Outcome::picked) return std::nullopt;
  return u8path(folder);
}

}  // namespace kest::platform
