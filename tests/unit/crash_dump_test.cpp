// Crash dumps: a copy of this test program installs the launcher's crash handler
// the way main does and crashes; the Windows build leaves a minidump in the data
// folder and a debug log line naming it, the host build leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#include "core/data_folder.h"
#include "platform/crash_dump.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildEnv = "KEST_CRASH_DUMP_CHILD";

// Deeper without end: a stack overflow (each frame keeps a page of its own).
[[gnu::noinline]] int recurse(volatile char* previous) {
  if (*previous == 42) return 0;  // never: every frame holds 0
  volatile char page[4096];
  page[0] = *previous;
  return recurse(page) + page[1];
}

[[noreturn]] void crash(const std::string& mode) {
#ifndef _WIN32
  // The host's own core dump would land outside the test's folder.
  prctl(PR_SET_DUMPABLE, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
#endif
  if (mode == "throw") throw std::runtime_error("nothing catches this");
  if (mode == "exit") std::exit(0);
  if (mode == "overflow") {
    volatile char start = 0;
    std::exit(recurse(&start));
  }
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

// In the child only: installs the handler as main does, then crashes.
[[maybe_unused]] const bool kChildRegistered = [] {
  const char* mode = std::getenv(kChildEnv);
  if (mode == nullptr) return false;
  struct Child : ::testing::Test {
    explicit Child(std::string m) : mode_(std::move(m)) {}
    void TestBody() override {
      install_crash_dumps();
      crash(mode_);
    }
    std::string mode_;
  };
  const std::string m = mode;
  ::testing::RegisterTest("CrashDumpChild", mode, nullptr, nullptr, __FILE__, __LINE__,
                          [m]() -> ::testing::Test* { return new Child(m); });
  return true;
}();

// Every case with the data folder below a short folder, and below one whose
// path is over 260 characters long with Cyrillic letters and spaces.
class CrashDump : public testing::TestWithParam<std::string> {
 protected:
  // Runs this program again as a child that crashes the given way; its exit status.
  std::uint32_t run_child(const std::string& mode) {
    test::ScopedEnv child(kChildEnv, mode);
    platform::ProcessLaunch launch;
    launch.application = platform::executable_path();
    const std::vector<std::string> args = {"--gtest_filter=CrashDumpChild." + mode, "--gtest_catch_exceptions=0"};
    launch.command_line = "\"" + path_utf8(launch.application) + "\" " + args[0] + " " + args[1];
    launch.arguments = args;
    launch.working_folder = tmp_.path();
    auto status = platform::run_process(launch, std::chrono::milliseconds(0));
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
    return status.ok() ? static_cast<std::uint32_t>(*status) : 0;
  }

  std::vector<std::string> dumps() const {
    std::vector<std::string> names;
    if (auto held = platform::list_folder(data_))
      for (const fs::path& file : *held)
        if (file.extension() == ".dmp") names.push_back(path_utf8(file.filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
  bool exists(const fs::path& path) const { return fs::exists(platform::for_file_calls(path)); }

  // The debug log's lines that start with "crash: ".
  std::vector<std::string> crash_lines() const {
    std::vector<std::string> lines;
    if (!exists(data_ / "kest-debug.log")) return lines;
    const std::string text = test::read_file(data_ / "kest-debug.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.rfind("crash: ", 0) == 0) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  test::TempDir tmp_;
  const fs::path appdata_ = GetParam() == "LongFolder" ? test::long_folder(tmp_.path()) : tmp_.path() / "appdata";
  test::ScopedEnv local_{"LOCALAPPDATA", path_utf8(appdata_)};
  test::ScopedEnv roaming_{"APPDATA", std::nullopt};
  test::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  const fs::path data_ = appdata_ / "KestLauncher";
  bool made_ = fs::create_directories(platform::for_file_calls(appdata_));
};

TEST_P(CrashDump, InstallingCreatesNothing) {
  EXPECT_EQ(launcher_data_folder_location(), std::optional<fs::path>(data_));
  install_crash_dumps();
  EXPECT_FALSE(exists(data_));
  EXPECT_EQ(run_child("exit"), 0u);
  EXPECT_FALSE(exists(data_)) << "a process that did not crash made the data folder";
}

#ifdef _WIN32

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The exception code a minidump's exception stream records (0 when it has none).
std::uint32_t dumped_exception_code(const std::string& dump) {
  if (dump.compare(0, 4, "MDMP") != 0) return 0;
  const std::uint32_t streams = le32(dump, 8);
  const std::uint32_t directory = le32(dump, 12);
  for (std::uint32_t i = 0; i < streams && i < 1024; ++i) {
    const std::size_t entry = directory + 12u * i;
    constexpr std::uint32_t kExceptionStream = 6;
    // MINIDUMP_EXCEPTION_STREAM: thread id, alignment, then the exception record.
    if (le32(dump, entry) == kExceptionStream) return le32(dump, le32(dump, entry + 8) + 8);
  }
  return 0;
}

struct CrashCase {
  const char* mode;
  std::vector<std::uint32_t> exit_codes;  // the exception's code, one of these
  const char* what;                       // in the log line, after the code
  const char* module;                     // where the log line says it happened, when that is this program
};

// Each crash (into a data folder not made yet) leaves one dump that starts with
// the minidump signature, ends the process with the exception's code, and is named
// in the debug log with the exception. (A stack overflow is not among them: Wine
// ends such a process before any filter runs.)
TEST_P(CrashDump, ACrashLeavesAMinidumpNamedInTheDebugLog) {
  const CrashCase cases[] = {
      {"null", {0xC0000005u}, " (access violation) at 0x", " (crash_dump_test.exe+0x"},
      // The runtime's own exception when it reaches the filter, or the one that
      // ends the process when the runtime gives up on it (std::terminate).
      {"throw", {0x20474343u, 0xE04B4553u}, " (a C++ exception nothing caught) at 0x", nullptr},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(platform::remove_tree(data_).ok());
    const std::uint32_t code = run_child(c.mode);
    EXPECT_NE(std::find(c.exit_codes.begin(), c.exit_codes.end(), code), c.exit_codes.end()) << std::hex << code;
    const auto names = dumps();
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    EXPECT_EQ(name.rfind("kestlauncher-", 0), 0u) << name;
    const std::string bytes = test::read_file(data_ / u8path(name));
    ASSERT_GT(bytes.size(), 32u);
    EXPECT_EQ(bytes.substr(0, 4), "MDMP");
    EXPECT_EQ(dumped_exception_code(bytes), code) << "the dump's exception stream";
    const auto lines = crash_lines();
    ASSERT_EQ(lines.size(), 1u);
    char start[64];
    std::snprintf(start, sizeof start, "crash: exception 0x%08X%s", static_cast<unsigned>(code), c.what);
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    if (c.module != nullptr) {
      EXPECT_NE(lines[0].find(c.module), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(" in its symbols); "), std::string::npos) << lines[0];
    }
    const std::string named = "; minidump " + path_utf8(data_ / u8path(name));
    EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0] << " does not name " << named;
  }
}

// The folder keeps the newest dumps only; files that are not the launcher's dumps
// stay whatever their names.
TEST_P(CrashDump, OnlyTheNewestDumpsAreKept) {
  fs::create_directories(platform::for_file_calls(data_));
  const char* old_dumps[] = {"kestlauncher-20240101-000000-1.dmp", "kestlauncher-20250101-000000-2.dmp",
                             "kestlauncher-20250601-120000-3.dmp", "kestlauncher-20251231-235959-4.dmp"};
  for (const char* name : old_dumps) test::write_file(data_ / name, "MDMP old");
  const char* others[] = {"game.dmp", "kestlauncher-notes.dmp", "kestlauncher-20200101-000000-9.txt"};
  for (const char* name : others) test::write_file(data_ / name, "not a launcher dump");

  EXPECT_EQ(run_child("null"), 0xC0000005u);
  auto names = dumps();
  std::vector<std::string> launcher_dumps;
  for (const auto& n : names)
    if (n.rfind("kestlauncher-2", 0) == 0) launcher_dumps.push_back(n);
  ASSERT_EQ(launcher_dumps.size(), static_cast<std::size_t>(platform::CRASH_DUMPS_KEPT));
  EXPECT_EQ(launcher_dumps[0], old_dumps[2]);
  EXPECT_EQ(launcher_dumps[1], old_dumps[3]);
  EXPECT_EQ(test::read_file(data_ / u8path(launcher_dumps[2])).substr(0, 4), "MDMP");
  EXPECT_GT(fs::file_size(platform::for_file_calls(data_ / u8path(launcher_dumps[2]))), 32u);
  for (const char* name : others) EXPECT_TRUE(exists(data_ / name)) << name;

  // A second crash: still three, the oldest gone.
  EXPECT_EQ(run_child("null"), 0xC0000005u);
  names = dumps();
  launcher_dumps.clear();
  for (const auto& n : names)
    if (n.rfind("kestlauncher-2", 0) == 0) launcher_dumps.push_back(n);
  ASSERT_EQ(launcher_dumps.size(), static_cast<std::size_t>(platform::CRASH_DUMPS_KEPT));
  EXPECT_EQ(launcher_dumps[0], old_dumps[3]);
  EXPECT_EQ(crash_lines().size(), 2u);
}

#else

// The development build leaves nothing of its own after a crash.
TEST_P(CrashDump, TheHostBuildWritesNothing) {
  for (const char* mode : {"null", "throw", "overflow"}) {
    SCOPED_TRACE(mode);
    EXPECT_NE(run_child(mode), 0u);
    EXPECT_FALSE(exists(data_));
  }
  EXPECT_TRUE(fs::is_empty(appdata_));
}

#endif

INSTANTIATE_TEST_SUITE_P(Folders, CrashDump, testing::Values("ShortFolder", "LongFolder"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kest
