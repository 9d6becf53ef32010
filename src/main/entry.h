// The process entry: chooses the mode from the command line and runs it.
#pragma once

#include <string>
#include <vector>

namespace kest {

// Returns the process exit status.
int run_entry(const std::vector<std::string>& args);

// What "--help" prints: the command lines the program reads.
std::string launcher_help_text();
// What "--version" prints: the version, the deployment profile, the addresses
// tried for each mirror and the publisher keys.
std::string launcher_version_text();

}  // namespace kest
