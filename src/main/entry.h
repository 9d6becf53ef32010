// The process entry: chooses the mode from the command line and runs it.
#pragma once

#include <string>
#include <vector>

namespace kest {

// Returns the process exit status.
int run_entry(const std::vector<std::string>& args);

}  // namespace kest
