// Permission-denied cases need a user the system can refuse. The tests run as
// root in CI, so such a case runs this test program again as "nobody" (setpriv),
// where a test registered only in that child does the work. A case that needs a
// mount namespace of its own runs the same way under unshare.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace kest::test {

inline constexpr const char* UNPRIVILEGED_CHILD_ENV = "KEST_UNPRIVILEGED_CHILD";

// In the child only (the variable names the case): registers `body` as the test
// "Unprivileged.<name>". Call from a static initializer.
inline bool register_unprivileged_case(const char* name, std::function<void()> body) {
  const char* which = std::getenv(UNPRIVILEGED_CHILD_ENV);
  if (which == nullptr || std::string(which) != name) return false;
  struct Case : ::testing::Test {
    explicit Case(std::function<void()> f) : f_(std::move(f)) {}
    void TestBody() override { f_(); }
    std::function<void()> f_;
  };
  ::testing::RegisterTest("Unprivileged", name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new Case(body); });
  return true;
}

// Runs this test program again under `wrapper` (a program that runs the rest
// of its command line: setpriv, unshare) with `filter` as its only test and the
// extra environment, and gives its output (kept in `scratch`/`log_name`);
// `passed` tells whether it exited 0 having passed exactly one test.
inline std::string run_test_again(const std::string& wrapper, const std::string& filter,
                                  const std::vector<std::pair<std::string, std::string>>& env, bool& passed,
                                  const std::filesystem::path& scratch, const std::string& log_name) {
  const std::string log = path_utf8(scratch / (log_name + ".log"));
  std::string command = "env";
  for (const auto& [k, v] : env) command += " " + k + "='" + v + "'";
  command += " " + wrapper + " '" + path_utf8(platform::executable_path()) + "' --gtest_filter='" + filter + "' >'" +
             log + "' 2>&1";
  passed = std::system(command.c_str()) == 0;
  std::string output = read_file(log);
  // A child that ran no test would also exit 0.
  if (output.find("[  PASSED  ] 1 test") == std::string::npos) passed = false;
  return output;
}

// Runs case `name` in a copy of this program as uid/gid 65534 with the extra
// environment, and gives its output; `passed` tells whether it exited 0.
inline std::string run_unprivileged_case(const std::string& name,
                                         const std::vector<std::pair<std::string, std::string>>& env, bool& passed,
                                         const std::filesystem::path& scratch) {
  std::vector<std::pair<std::string, std::string>> all{{UNPRIVILEGED_CHILD_ENV, name}};
  all.insert(all.end(), env.begin(), env.end());
  return run_test_again("setpriv --reuid=65534 --regid=65534 --clear-groups", "Unprivileged." + name, all, passed,
                        scratch, "child-" + name);
}

}  // namespace kest::test
