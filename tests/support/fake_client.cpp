/*
 * Locates the fake client from the running test's own path and reads its log. Each call reads the
 * whole file again and keeps no position, so a wait and a later value lookup both see the log from
 * its start.
 */
#include "support/fake_client.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"

namespace kest::test {

std::filesystem::path fake_client_program() {
  // Tests live in <build>/tests, the tools in <build>/tools/<name>.
  const std::filesystem::path build = platform::executable_path().parent_path().parent_path();
#ifdef _WIN32
  return build / "tools" / "fake-game-client" / "fake-game-client.exe";
#else
  return build / "tools" / "fake-game-client" / "fake-game-client";
#endif
}

std::vector<std::string> log_lines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    // getline splits at \n only; a \r left from a CRLF ending would make the equality test in
    // wait_for_log_line fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool wait_for_log_line(const std::filesystem::path& log, const std::string& line, int count,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto lines = log_lines(log);
    if (std::count(lines.begin(), lines.end(), line) >= count) return true;
    // Tested after the read, so even a limit of zero looks at the log once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> log_values(const std::filesystem::path& log, const std::string& key) {
  std::vector<std::string> values;
  // With the "=" in the prefix, key "port" skips "portal=1", and "port=a=b" yields "a=b".
  const std::string prefix = key + "=";
  for (const std::string& line : log_lines(log))
    if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
  return values;
}

}  // namespace kest::test
