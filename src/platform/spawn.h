// Starting other processes: the launch helper, the game client and a restarted
// launcher. Windows: CreateProcessW with the exact command line. POSIX: posix_spawn
// with an argument vector (POSIX has no command line; the caller says what the
// child's arguments are).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kest::platform {

// The first bytes of an executable file of this system: "MZ" for a Windows PE
// image; the ELF magic on Linux, where the launcher is built as an ELF program.
#ifdef _WIN32
inline constexpr std::string_view EXECUTABLE_SIGNATURE{"MZ", 2};
#else
inline constexpr std::string_view EXECUTABLE_SIGNATURE{"\x7f" "ELF", 4};
#endif

struct ProcessLaunch {
  std::filesystem::path application;
  // Windows: the whole command line exactly as the child will read it (UTF-8).
  std::string command_line;
  // POSIX: the arguments after the program path (argv[0] is the application).
  std::vector<std::string> arguments;
  // Absent: the caller's working folder.
  std::optional<std::filesystem::path> working_folder;
  // Windows: CREATE_UNICODE_ENVIRONMENT (the environment is always the caller's).
  bool unicode_environment = false;
};

// Starts the process and does not wait for it; no handle is inherited and both
// process handles are closed at once. The error is the system's text.
Status start_process(const ProcessLaunch& launch);

// Starts the process, waits until it is idle for input (Windows only, at most
// `input_idle`; the outcome of that wait is ignored), then waits for its end
// without a limit. Gives the exit status; the error is the system's text for a
// process that could not be created.
Result<int> run_process(const ProcessLaunch& launch, std::chrono::milliseconds input_idle);

// Splits a command line into arguments the way a Windows program receives them
// (CommandLineToArgvW): the program path first (quotes removed, no escapes), then
// the arguments with the backslash-and-quote rules. Windows asks the system; the
// POSIX side follows the same rules, so a helper started here gets the arguments
// a Windows helper would.
std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace kest::platform
