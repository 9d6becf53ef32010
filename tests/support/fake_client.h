// The fake game client (tools/fake-game-client) as the tests see it: where the
// built program lies and what its log says.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kest::test {

// tools/fake-game-client/fake-game-client[.exe] in the build tree of the test.
std::filesystem::path fake_client_program();

// The lines of a log file; empty when there is none.
std::vector<std::string> log_lines(const std::filesystem::path& log);

// Waits (bounded) until the log holds `count` lines equal to `line`.
bool wait_for_log_line(const std::filesystem::path& log, const std::string& line, int count = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// The values of the log's lines that start with "key=", in order.
std::vector<std::string> log_values(const std::filesystem::path& log, const std::string& key);

}  // namespace kest::test
