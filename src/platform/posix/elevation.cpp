#include "platform/elevation.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/process.h"

extern char** environ;

namespace kest::platform {

namespace {

// pkexec's own statuses: 126 when the user was not authorised or dismissed the
// prompt, 127 when no authentication could be had at all.
constexpr int kPkexecDeclined = 126;
constexpr int kPkexecNoAuth = 127;

std::filesystem::path find_in_path(const char* name) {
  const auto path = get_env("PATH");
  if (!path) return {};
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string folder = path->substr(start, end - start);
    if (folder.empty()) folder = ".";
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

bool process_is_elevated() { return ::geteuid() == 0; }

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Linux has no UAC prompt; pkexec (polkit) is the nearest thing: it asks for an
// administrator's password and runs the program as root. Its environment is
// reset, so the elevated copy finds its own data folder through root's.
ElevatedRun run_elevated(const ElevationRequest& request) {
  const std::filesystem::path pkexec = find_in_path("pkexec");
  if (pkexec.empty()) return {ElevatedRun::Outcome::Failed, static_cast<std::uint32_t>(ENOENT)};

  std::vector<std::string> argv_text;
  argv_text.push_back(pkexec.string());
  argv_text.push_back(request.program.string());
  for (const std::string& a : request.arguments) argv_text.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!request.working_folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, request.working_folder.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, pkexec.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {ElevatedRun::Outcome::Failed, static_cast<std::uint32_t>(rc)};

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return {ElevatedRun::Outcome::Exited, 1};
  if (WIFSIGNALED(status)) return {ElevatedRun::Outcome::Exited, static_cast<std::uint32_t>(128 + WTERMSIG(status))};
  const int code = WEXITSTATUS(status);
  if (code == kPkexecDeclined) return {ElevatedRun::Outcome::Failed, ELEVATION_DECLINED};
  if (code == kPkexecNoAuth) return {ElevatedRun::Outcome::Failed, static_cast<std::uint32_t>(code)};
  return {ElevatedRun::Outcome::Exited, static_cast<std::uint32_t>(code)};
}

}  // namespace kest::platform
