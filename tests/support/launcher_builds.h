// Launcher builds and a launcher "installation" for the self-update and recovery
// tests: executables that pass or fail the plausibility test, a running
// executable's folder, its data folder and a content server that offers a build.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/content_server.h"
#include "support/test_publisher.h"
#include "support/test_support.h"
#include "update/self_update.h"

namespace kest {
// How gtest prints an outcome: Skipped("reason").
void PrintTo(const SelfCheckOutcome& outcome, std::ostream* os);
}  // namespace kest

namespace kest::test {

// The system's executable signature followed by `size` bytes in total of `fill`.
std::string executable_bytes(std::size_t size, char fill);

// The file holds exactly these bytes; a failure names sizes and the first
// difference instead of printing whole executables.
testing::AssertionResult HoldsBytes(const std::filesystem::path& file, const std::string& bytes);

// What the replacement did, as the tests observe it.
struct SwapLog {
  std::vector<std::filesystem::path> restarts;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> debug_log;  // lines for the debug log
};

// A folder below a test's root for T: "app", or one whose path is over 260
// characters long with Cyrillic letters and spaces in its names. Suites of
// the replacement and the recovery run every case in each.
struct AppFolder {
  std::string name;  // the suffix of the case's name
  std::filesystem::path folder;
};
std::vector<AppFolder> app_folders();
void PrintTo(const AppFolder& app, std::ostream* os);
std::string app_folder_name(const testing::TestParamInfo<AppFolder>& info);

// T = <root>/<app>/kestlauncher.exe (<app> is "app" unless a test names another
// folder below the root), D = <root>/local/KestLauncher (LOCALAPPDATA set for the
// life of the object), a content server on loopback whose launcher builds lie in
// <root>/builds.
class LauncherInstall {
 public:
  explicit LauncherInstall(const std::filesystem::path& app = "app");

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path app() const { return root() / app_; }
  std::filesystem::path target() const { return app() / "kestlauncher.exe"; }
  std::filesystem::path staged() const { return app() / "kestlauncher.exe.new"; }
  std::filesystem::path data() const { return root() / "local" / "KestLauncher"; }
  std::filesystem::path builds() const { return root() / "builds"; }
  ContentServer& server() { return *server_; }

  // A build offered as /launcher/<file> with the "launcher" section of the config;
  // with a publisher, the build and the documents are signed.
  void offer(const std::string& version, const std::string& body, const std::string& file = "kestlauncher.exe",
             std::optional<std::string> md5 = std::nullopt);

  // Real files and the loopback server; restarts and pauses are recorded, not made.
  // Without a publisher nothing is signature-checked (a profile without keys);
  // with one, its key is the only publisher key and D/trust.json the memory.
  SelfUpdateSystem system();
  std::filesystem::path trust_store() const { return data() / "trust.json"; }

  LauncherSettings settings;
  SwapLog log;
  const TestPublisher* publisher = nullptr;

 private:
  std::filesystem::path app_;
  TempDir tmp_;
  ScopedEnv local_;
  ScopedEnv roaming_;
  std::optional<ContentServer> server_;
};

}  // namespace kest::test
