// Administrator rights: whether this process has them, and starting a program
// with them (the UAC prompt on Windows) and waiting for its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kest::platform {

// Windows: the process token's elevation flag. POSIX: the effective user is root.
// Any failure answers false.
bool process_is_elevated();

// The running process's own argument vector, program first, as the system keeps
// it (Windows: the wide command line split by the standard rules; Linux:
// /proc/self/cmdline). Empty when it cannot be read.
std::vector<std::string> process_arguments();

// The system error code of a declined elevation prompt (ERROR_CANCELLED).
inline constexpr std::uint32_t ELEVATION_DECLINED = 1223;

struct ElevatedRun {
  enum class Outcome {
    Exited,           // the program ran with the rights and ended with `code`
    NoProcessHandle,  // the system started something but gave no process to wait for
    Failed,           // it could not be started; `code` is the system error code
  };
  Outcome outcome = Outcome::Failed;
  std::uint32_t code = 0;
};

struct ElevationRequest {
  std::filesystem::path program;
  // The argument tail as one Windows command line (what ShellExecuteExW takes).
  std::string parameters;
  // The same arguments, split (what a POSIX exec takes).
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
};

// Windows: ShellExecuteExW with the verb "runas", no owner window, SW_HIDE and
// SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI; waits without
// a time limit. POSIX: pkexec with the same arguments when it is installed (its
// "not authorised / dismissed" status counts as a declined prompt); without it,
// Failed with ENOENT. Blocks the calling thread until the program ends.
ElevatedRun run_elevated(const ElevationRequest& request);

}  // namespace kest::platform
