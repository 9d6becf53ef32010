// The running process: its arguments, environment, identity and error stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kest::platform {

// The argument vector, program path first, as UTF-8. On Windows it is split from
// the wide command line by the standard rules (argc/argv are ignored there).
std::vector<std::string> command_line_args(int argc, char** argv);

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> get_env(const char* name);

// Sets an environment variable of this process (UTF-8); nullopt removes it.
void set_env(const char* name, const std::optional<std::string>& value);

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path executable_path();

std::uint32_t current_process_id();

// Writes the text to the standard error stream as it is (no line feed added).
// Works in the GUI-subsystem build when the caller redirected the stream.
void write_stderr(std::string_view text);
// The same for the standard output stream. On Windows, a GUI-subsystem program
// started from a console without redirection writes to that console.
void write_stdout(std::string_view text);

// Shows the prompt on the terminal and reads one line there without echoing
// it (a password). nullopt when the process has no terminal or reading fails.
std::optional<std::string> read_password(std::string_view prompt);

// The system's error text for an error code (errno on POSIX, GetLastError on Windows).
std::string system_error_text(std::uint32_t code);

// What kind of failure a system error code is: AccessDenied (EACCES, EPERM;
// ERROR_ACCESS_DENIED), NotFound (ENOENT; ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND), DiskFull (ENOSPC; ERROR_DISK_FULL,
// ERROR_HANDLE_DISK_FULL), SharingViolation (ERROR_SHARING_VIOLATION,
// ERROR_LOCK_VIOLATION; POSIX has none), Other for the rest.
ErrorCode system_error_code(std::uint32_t code);

// The code of a C library errno value (EACCES, ENOENT, ENOSPC, ...), on both
// systems: POSIX's system errors are these, and Windows' C library sets them.
ErrorCode errno_error_code(int value);

// The system's error for a code: its text (system_error_text) and its kind.
inline Error system_error(std::uint32_t code) { return fail(system_error_text(code), system_error_code(code)); }

// Total physical memory in bytes; nullopt when the system does not tell.
std::optional<std::uint64_t> total_physical_memory();

// Large blocks (pictures, textures of a software renderer) go back to the system
// as soon as they are freed, so a long-running window keeps no high-water mark
// of them, while the small blocks a frame frees and takes back stay with the
// process. Call once, before such blocks are made.
void return_large_blocks_promptly();

// Gives the free pages inside the heap back to the system: after a burst of
// short-lived blocks (the fonts' build input), which would otherwise stay resident
// for the window's life.
void return_freed_memory();

}  // namespace kest::platform
