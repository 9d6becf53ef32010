// Minidumps of a crashed launcher, for the operator to read with the symbols kept
// beside a release (scripts/release).
#pragma once

#include <filesystem>

namespace kest::platform {

// How many dumps a folder keeps: the newest ones, the one being written included.
inline constexpr int CRASH_DUMPS_KEPT = 3;

// Windows: from now on, an exception that nothing in the process handles writes
// a minidump "kestlauncher-<UTC date>-<UTC time>-<milliseconds>-<process id>.dmp"
// into `folder` (created then when missing; nothing is created now), deletes the
// oldest of the earlier dumps there so that CRASH_DUMPS_KEPT remain, appends a
// line to `log_file` that names the exception, where it happened (module, offset,
// and the address in the module's symbols) and the dump (or why there is none),
// and ends the process with the exception's code, without the system's error
// report. A C++ exception that nothing catches counts as a crash. dbghelp.dll is
// loaded now, from System32 only; where it cannot be loaded, a crash still gets
// its log line. Other systems: nothing (no file is ever written).
void install_crash_dumps(const std::filesystem::path& folder, const std::filesystem::path& log_file);

}  // namespace kest::platform
