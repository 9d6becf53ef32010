#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "core/data_folder.h"
#include "main/modes.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest {
namespace {

RunProgress rec(std::optional<std::string> error, bool finished) {
  RunProgress r;
  r.error = std::move(error);
  r.finished = finished;
  return r;
}

TEST(UpdateHelperRecords, ExitStatusFollowsTheErrorsReceived) {
  struct Case {
    const char* name;
    std::vector<RunProgress> records;
    int expected;
  };
  const std::vector<Case> cases = {
      {"clean run", {rec({}, false), rec({}, true)}, 0},
      {"error then clean finish", {rec("first failed", false), rec({}, true)}, 1},
      {"finished with error", {rec({}, false), rec("bad", true)}, 1},
      {"worker ends without finishing", {rec({}, false)}, 0},
      {"worker ends after an error", {rec("oops", false)}, 1},
      {"nothing at all", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<RunProgress>();
    for (const RunProgress& r : c.records) tx.send(r);
    { auto gone = std::move(tx); }
    EXPECT_EQ(consume_update_records(rx), c.expected);
  }
}

TEST(UpdateHelperRecords, StopsAtTheFinishedRecord) {
  auto [tx, rx] = make_channel<RunProgress>();
  tx.send(rec({}, true));
  tx.send(rec("after the end", false));  // never read
  EXPECT_EQ(consume_update_records(rx), 0);
}

TEST(UpdateHelperMode, RunsForTheGameDirArgumentOnAWorker) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path()));
  std::filesystem::path seen;
  std::thread::id worker_thread;
  const std::thread::id main_thread = std::this_thread::get_id();
  const int status = run_update_helper_mode(
      {"kest", "--launch-game", "--update-game", "--game-dir", "X"},
      [&](ProgressSender tx, std::filesystem::path folder, LauncherSettings) {
        seen = folder;
        worker_thread = std::this_thread::get_id();
        tx.send(rec("Не удалось", true));
      });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(seen, std::filesystem::path("X"));
  EXPECT_NE(worker_thread, main_thread);
}

TEST(UpdateHelperMode, NoFolderAnywhereExitsTwoWithoutStartingARun) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path()));
  bool ran = false;
  const int status = run_update_helper_mode(
      {"kest", "--update-game"}, [&](ProgressSender, std::filesystem::path, LauncherSettings) { ran = true; },
      [](const LauncherSettings&) -> Result<GameFolderResolution> { return fail("Папка игры не найдена"); });
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(ran);
}

TEST(UpdateHelperMode, ResolvedFolderWhenNoGameDirArgument) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path()));
  std::filesystem::path seen;
  const int status = run_update_helper_mode(
      {"kest", "/updategame"},
      [&](ProgressSender tx, std::filesystem::path folder, LauncherSettings) {
        seen = folder;
        RunProgress done;
        done.finished = true;
        tx.send(done);
      },
      [](const LauncherSettings&) -> Result<GameFolderResolution> {
        return GameFolderResolution{"found-game", std::nullopt};
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, std::filesystem::path("found-game"));
}

TEST(DataFolder, LocalAppDataThenAppData) {
  test::TempDir tmp;
  {
    test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path() / "local"));
    test::ScopedEnv roaming("APPDATA", path_utf8(tmp.path() / "roaming"));
    auto folder = launcher_data_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, tmp.path() / "local" / "KestLauncher");
    EXPECT_TRUE(std::filesystem::is_directory(*folder));  // created with its parents
  }
  {
    test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    test::ScopedEnv roaming("APPDATA", path_utf8(tmp.path() / "roaming"));
    auto folder = launcher_data_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, tmp.path() / "roaming" / "KestLauncher");
  }
}

TEST(DataFolder, UncreatableFolderNamesItAndTheSystemError) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "file", "x");
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path() / "file"));
  auto folder = launcher_data_folder();
  ASSERT_FALSE(folder.ok());
  const std::string prefix = "Не удалось создать " + path_utf8(tmp.path() / "file" / "KestLauncher") + ": ";
  EXPECT_EQ(folder.error().rfind(prefix, 0), 0u) << folder.error();
  EXPECT_GT(folder.error().size(), prefix.size());
}

TEST(DataFolder, NoAppDataAnywhereFallsBackToTheWorkingFolderForTheLog) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv roaming("APPDATA", std::nullopt);
#ifndef _WIN32
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
#endif
  auto folder = launcher_data_folder();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Не удалось найти AppData");

  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  append_debug_log("renderer=opengl");
  append_debug_log("renderer vulkan failed: x");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(test::read_file(tmp.path() / "kest-debug.log"), "renderer=opengl\nrenderer vulkan failed: x\n");
}

#ifndef _WIN32
TEST(DataFolder, PosixFallsBackToXdgDataHome) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv roaming("APPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_DATA_HOME", path_utf8(tmp.path() / "xdg"));
  auto folder = launcher_data_folder();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, tmp.path() / "xdg" / "KestLauncher");
}
#endif

TEST(DebugLog, AppendsLinesToTheDataFolderLog) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path()));
  append_debug_log("renderer opengl failed: no GL 3");
  append_debug_log("renderer=vulkan");
  EXPECT_EQ(test::read_file(tmp.path() / "KestLauncher" / "kest-debug.log"),
            "renderer opengl failed: no GL 3\nrenderer=vulkan\n");
}

TEST(InstanceLock, SecondCreateSeesExistsUntilTheFirstIsClosed) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(tmp.path()));
  const std::string name = "kest-test-lock-" + std::to_string(std::rand());
  platform::LockResult first = platform::create_instance_lock(name);
  ASSERT_EQ(first.outcome, platform::LockOutcome::Created);
  EXPECT_TRUE(first.lock.held());
  platform::LockResult second = platform::create_instance_lock(name);
  EXPECT_EQ(second.outcome, platform::LockOutcome::Exists);
  EXPECT_FALSE(second.lock.held());
  first.lock.close();
  platform::LockResult third = platform::create_instance_lock(name);
  EXPECT_EQ(third.outcome, platform::LockOutcome::Created);
}

// After a self-update the new launcher must find the lock free when it starts:
// the old one releases it first, and takes it again only when the start failed.
TEST(InstanceLock, RestartAfterTheSelfCheckReleasesTheLockFirst) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(tmp.path()));
  const std::string name = "kest-test-restart-" + std::to_string(std::rand());
  struct Case {
    const char* name;
    bool start_fails;
    bool other_takes_the_lock;
  };
  for (const Case c : {Case{"started", false, false}, Case{"start fails", true, false},
                       Case{"start fails, another launcher took the lock", true, true}}) {
    SCOPED_TRACE(c.name);
    platform::LockResult held = platform::create_instance_lock(name);
    ASSERT_EQ(held.outcome, platform::LockOutcome::Created);
    platform::LockResult other;
    std::optional<platform::LockOutcome> seen_by_new_process;
    int retakes = 0;
    const RestartFn restart = restart_releasing_lock(
        held.lock,
        [&] {
          ++retakes;
          platform::LockResult again = platform::create_instance_lock(name);
          if (again.outcome != platform::LockOutcome::Created) return false;
          held.lock = std::move(again.lock);
          return true;
        },
        [&](const std::filesystem::path&) -> Status {
          // What the new launcher meets at its start.
          platform::LockResult probe = platform::create_instance_lock(name);
          seen_by_new_process = probe.outcome;
          if (c.other_takes_the_lock) other = std::move(probe);
          if (c.start_fails) return fail("Не удалось перезапустить лаунчер: x");
          return {};
        });
    const Status started = restart(tmp.path() / "kestlauncher.exe");
    EXPECT_EQ(seen_by_new_process, platform::LockOutcome::Created);
    EXPECT_EQ(started.ok(), !c.start_fails);
    EXPECT_EQ(retakes, c.start_fails ? 1 : 0);
    EXPECT_EQ(held.lock.held(), c.start_fails && !c.other_takes_the_lock);
    other.lock.close();
    held.lock.close();
  }
}

#ifndef _WIN32
TEST(InstanceLock, UnusableLockFolderIsAFailureWithTheSystemError) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(tmp.path() / "missing"));
  platform::LockResult r = platform::create_instance_lock("kest-test-lock");
  EXPECT_EQ(r.outcome, platform::LockOutcome::Failed);
  EXPECT_NE(r.error_code, 0u);
}
#endif

}  // namespace
}  // namespace kest
