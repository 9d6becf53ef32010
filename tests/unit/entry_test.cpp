/*
 * Checks how the launcher starts, updates and guards itself against a second copy, using real
 * files, threads, locks and sockets inside temporary folders. Environment variables steer where
 * the launcher's own files go, so the tests set or clear them for their own scope. The headless
 * update is driven through injected callbacks: a fake run sends progress records through a
 * channel, and the mode turns them into an exit status. The lock and bring-forward tests play both
 * the old and the new launcher in one process, so the order in which objects are created, closed
 * and destroyed is what they test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "cdn/content_client.h"
#include "core/data_folder.h"
#include "core/version.h"
#include "deploy_config.h"
#include "main/entry.h"
#include "main/modes.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest {
namespace {

// Builds one progress record and leaves its other fields at their defaults. Passing {} or nullopt
// as the error means no error, which differs from an error with empty text.
RunProgress rec(std::optional<std::string> error, bool finished) {
  RunProgress r;
  r.error = std::move(error);
  r.finished = finished;
  return r;
}

TEST(InfoTexts, HelpNamesEveryCommandLine) {
  const std::string help = launcher_help_text();
  for (const char* part : {"--update-game", "--game-dir", "--launch-game", "--help", "--version", "/updategame",
                           "/launchgame", "Exit status 0"}) {
    // Adds the current part to a failure message, because the EXPECT_NE alone would show only two
    // positions.
    SCOPED_TRACE(part);
    EXPECT_NE(help.find(part), std::string::npos);
  }
  EXPECT_NE(help.find(LAUNCHER_VERSION), std::string::npos);
}

TEST(InfoTexts, VersionNamesTheProfileEveryMirrorAddressAndTheKeys) {
  const std::string text = launcher_version_text();
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test: it
  // gives 0 when the text opens with this line and npos otherwise.
  EXPECT_EQ(text.rfind(std::string("kestlauncher ") + LAUNCHER_VERSION + "\n", 0), 0u) << text;
  EXPECT_NE(text.find(std::string("deployment profile: ") + deploy::PROFILE + "\n"), std::string::npos) << text;
  // Rebuilds the expected line with one space before each address, so bases a and b give "mirror
  // ru: a b". The newline added in the check below makes the list end there, so an extra address
  // in the text also fails.
  std::string ru = "mirror ru:";
  for (const std::string& base : mirror_bases(Mirror::ru)) ru += " " + base;
  std::string nl = "mirror nl:";
  for (const std::string& base : mirror_bases(Mirror::nl)) nl += " " + base;
  EXPECT_NE(text.find(ru + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(nl + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("https://" + std::string(deploy::MIRROR_NL_ADDRESS)), std::string::npos) << text;
  for (std::string_view key : deploy::PUBLISHER_KEYS)
    EXPECT_NE(text.find("publisher key: " + std::string(key) + "\n"), std::string::npos) << text;
  // With no keys the loop above checks nothing, so the empty list needs its own expectation.
  if (deploy::PUBLISHER_KEYS.empty()) {
    EXPECT_NE(text.find("publisher keys: none"), std::string::npos) << text;
  }
}

TEST(UpdateHelperRecords, ExitStatusFollowsTheErrorsReceived) {
  struct Case {
    const char* name;
    std::vector<RunProgress> records;
    int expected;
  };
  // One error anywhere gives 1, even when a clean finished record follows it. A channel that ends
  // without a finished record is not an error by itself, so that case and the empty one give 0.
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
    // The sender was moved into a block that has already ended, so the channel is closed behind
    // the queued records. The cases without a finished record rely on this to let the consumer
    // come to an end.
    EXPECT_EQ(consume_update_records(rx), c.expected);
  }
}

// The sender stays alive during the call, so the closing of the channel cannot end the reading
// here; the finished record has to. Reading on would also meet the queued error and turn the
// status into 1.
TEST(UpdateHelperRecords, StopsAtTheFinishedRecord) {
  auto [tx, rx] = make_channel<RunProgress>();
  tx.send(rec({}, true));
  tx.send(rec("after the end", false));  // never read
  EXPECT_EQ(consume_update_records(rx), 0);
}

TEST(UpdateHelperMode, RunsForTheGameDirArgumentOnAWorker) {
  test::TempDir tmp;
  // The data folder is looked up through this variable first, so launcher files land in the
  // temporary folder and not in the user's own.
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path()));
  std::filesystem::path seen;
  std::thread::id worker_thread;
  const std::thread::id main_thread = std::this_thread::get_id();
  const int status = run_update_helper_mode(
      {"kest", "--launch-game", "--update-game", "--game-dir", "X"},
      [&](ProgressSender tx, std::filesystem::path folder, LauncherSettings) {
        // These plain variables are written on the worker and read on the test's thread without a
        // lock. That works because the mode returns only after the run has ended.
        seen = folder;
        worker_thread = std::this_thread::get_id();
        // Error and end arrive in the same record, and the error still counts: the status is 1.
        tx.send(rec("Не удалось", true));
      });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(seen, std::filesystem::path("X"));
  EXPECT_NE(worker_thread, main_thread);
}

// The run's worker lets go of its resources after the finished record; the mode
// returns (and the process ends) only once it has.
TEST(UpdateHelperMode, ReturnsOnlyAfterTheRunHasEnded) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path()));
  std::atomic<bool> ended{false};
  const int status = run_update_helper_mode({"kest", "--update-game", "--game-dir", "X"},
                                            [&](ProgressSender tx, std::filesystem::path, LauncherSettings) {
                                              tx.send(rec(std::nullopt, true));
                                              // Keeps the worker busy after its finished record. A
                                              // mode that returned on the record alone would be
                                              // back before the flag is set, and the last check
                                              // would fail.
                                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                              ended = true;
                                            });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ended.load());
}

// While the game started from the folder runs, the headless update waits for
// its end and only then runs.
TEST(UpdateHelperMode, WaitsForTheGameToEndBeforeTheRun) {
  // The first number is how often the game is reported as running before it is reported gone; the
  // second is how many pauses that must cause.
  struct Case {
    int probes_while_running;
    std::size_t pauses;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.probes_while_running);
    test::TempDir tmp;
    test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path()));
    int probes = 0;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::filesystem::path> asked;
    GameWait wait;
    wait.game_runs = [&](const std::filesystem::path& folder) {
      asked.push_back(folder);
      // Compares the count before this call. With 3, the calls see 0, 1 and 2 and answer true, and
      // the fourth sees 3 and answers false, so four probes and three pauses come before the run.
      return probes++ < c.probes_while_running;
    };
    // Records the requested length instead of sleeping, so the test takes no real waiting time.
    wait.pause = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    // Stays at -1 if the run never starts, a value that no case expects.
    int probes_before_run = -1;
    // GoogleTest allows one stderr capture at a time, so each pass must collect its output before
    // the next pass starts a new one.
    testing::internal::CaptureStderr();
    const int status = run_update_helper_mode(
        {"kest", "--update-game", "--game-dir", "X"},
        [&](ProgressSender tx, std::filesystem::path, LauncherSettings) {
          probes_before_run = probes;
          tx.send(rec(std::nullopt, true));
        },
        real_resolve_game_folder, wait);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probes_before_run, c.probes_while_running + 1) << "the run started while the game ran";
    // Builds the expected list as a count of equal values: 3 gives three standard pauses, 0 gives
    // an empty list. It checks the number and the length of the pauses together.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, GAME_WAIT_PAUSE));
    for (const auto& folder : asked) EXPECT_EQ(folder, std::filesystem::path("X"));
#ifndef _WIN32
    // Standard error is captured through the descriptor here only.
    EXPECT_EQ(err.find("the game is running") != std::string::npos, c.probes_while_running > 0) << err;
#endif
  }
}

// A failed folder lookup has its own status, 2, apart from the 1 of a run that reported an error.
// The callback only sets a flag, so any start of the run would show.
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

// Without a folder argument the injected resolver supplies the path, and the run must receive
// exactly that one. It also covers the slash spelling of the update command.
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
    // Both variables are set here, so the result shows which one wins. The overrides end with this
    // block, and the next one starts without LOCALAPPDATA.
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
  // A regular file stands where the parent folder should be, so creating a folder beneath it has
  // to fail on every platform.
  test::write_file(tmp.path() / "file", "x");
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(tmp.path() / "file"));
  auto folder = launcher_data_folder();
  ASSERT_FALSE(folder.ok());
  const std::string prefix = "Не удалось создать " + path_utf8(tmp.path() / "file" / "KestLauncher") + ": ";
  EXPECT_EQ(folder.error().rfind(prefix, 0), 0u) << folder.error();
  // The system's wording differs between platforms, so the test asks only that some text follows
  // the prefix.
  EXPECT_GT(folder.error().size(), prefix.size());
}

TEST(DataFolder, NoAppDataAnywhereFallsBackToTheWorkingFolderForTheLog) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv roaming("APPDATA", std::nullopt);
#ifndef _WIN32
  // Off Windows the lookup goes on to XDG_DATA_HOME after the AppData variables, so these must be
  // cleared too for it to find nothing.
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
#endif
  auto folder = launcher_data_folder();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Не удалось найти AppData");

  // The working folder belongs to the whole process. It is put back before the log is checked, so
  // a failed check cannot leave later tests inside a folder that is about to be removed.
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

// With a data folder available the log goes there and not to the working folder. The second call
// must keep the first line, and each call ends its line with a newline.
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
  // The second result is still in scope here, so this also shows that a refused attempt does not
  // keep the name occupied.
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
    // Declared outside the callback so that a lock moved into it survives the callback's return.
    // In the other cases the probe dies with the callback, which frees the name for the retake.
    platform::LockResult other;
    std::optional<platform::LockOutcome> seen_by_new_process;
    int retakes = 0;
    const RestartFn restart = restart_releasing_lock(
        held.lock,
        [&] {
          // Counts attempts, not successes. When the name is already taken it returns false and
          // leaves the held lock released.
          ++retakes;
          platform::LockResult again = platform::create_instance_lock(name);
          if (again.outcome != platform::LockOutcome::Created) return false;
          held.lock = std::move(again.lock);
          return true;
        },
        [&](const std::filesystem::path&) -> Status {
          // What the new launcher meets at its start.
          platform::LockResult probe = platform::create_instance_lock(name);
          // Created here proves that the lock was given up before the start function ran; a lock
          // still held would give Exists.
          seen_by_new_process = probe.outcome;
          if (c.other_takes_the_lock) other = std::move(probe);
          if (c.start_fails) return fail("Не удалось перезапустить лаунчер: x");
          return {};
        });
    const Status started = restart(tmp.path() / "kestlauncher.exe");
    EXPECT_EQ(seen_by_new_process, platform::LockOutcome::Created);
    EXPECT_EQ(started.ok(), !c.start_fails);
    EXPECT_EQ(retakes, c.start_fails ? 1 : 0);
    // The old launcher ends up with the lock only if the start failed and the name was still free.
    // In the third case the one retake meets the other launcher's lock, so nothing is held.
    EXPECT_EQ(held.lock.held(), c.start_fails && !c.other_takes_the_lock);
    // The next case uses the same name, so both possible holders must let go of it first.
    other.lock.close();
    held.lock.close();
  }
}

#ifndef _WIN32
std::atomic<int> g_wakes{0};
void count_wake() { g_wakes.fetch_add(1); }

// Waits (bounded) for a request to reach the running launcher's side.
bool request_arrives() {
  // Delivery is not immediate, so this polls up to 500 times with 5 ms between tries, about 2.5
  // seconds, and returns at the first success. A true result has already consumed the request.
  for (int i = 0; i < 500; ++i) {
    if (platform::take_bring_forward_request()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(BringForward, ASecondStartReachesTheLauncherThatHoldsTheLock) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(tmp.path()));
  const std::string name = "kest-test-lock";
  // A pending request is state of the whole process, so the call below clears what an earlier test
  // may have left before this one begins.
  const std::string titles[] = {"KEST RUST — Launcher 1.2.5"};
  (void)platform::take_bring_forward_request();
  // Nobody listens yet: the request goes nowhere.
  EXPECT_FALSE(platform::bring_forward_running_instance(name, "KEST RUST", titles));
  // A socket file left by a launcher that died is replaced.
  test::write_file(tmp.path() / (name + ".sock"), "stale");
  {
    platform::BringForwardListener listener(name);
    ASSERT_TRUE(listener.listening());
    platform::set_bring_forward_waker(&count_wake);
    // Reset after the waker is installed, so that the check below counts wakes from this point on.
    g_wakes = 0;
    EXPECT_FALSE(platform::take_bring_forward_request());
    EXPECT_TRUE(platform::bring_forward_running_instance(name, "KEST RUST", titles));
    EXPECT_TRUE(request_arrives());
    EXPECT_GE(g_wakes.load(), 1);  // the frame loop was woken
    EXPECT_FALSE(platform::take_bring_forward_request());  // taken once
    // Two starts before the next frame: one raise.
    EXPECT_TRUE(platform::bring_forward_running_instance(name, "KEST RUST", titles));
    EXPECT_TRUE(platform::bring_forward_running_instance(name, "KEST RUST", titles));
    EXPECT_TRUE(request_arrives());
    platform::set_bring_forward_waker(nullptr);
  }
  // The listener is gone with its socket file.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / (name + ".sock")));
  EXPECT_FALSE(platform::bring_forward_running_instance(name, "KEST RUST", titles));
}

// After a self-update the old launcher exits while the new one already listens
// under the same name: the old one's exit leaves the new one's socket alone.
TEST(BringForward, TheLauncherThatLeavesKeepsItsSuccessorsSocket) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(tmp.path()));
  const std::string name = "kest-test-lock";
  const std::string titles[] = {"x"};
  (void)platform::take_bring_forward_request();
  // Held by pointer so that it can be destroyed while the newer listener lives on; two plain
  // locals would go in the reverse order of their creation.
  auto old_launcher = std::make_unique<platform::BringForwardListener>(name);
  ASSERT_TRUE(old_launcher->listening());
  platform::BringForwardListener new_launcher(name);
  ASSERT_TRUE(new_launcher.listening());
  old_launcher.reset();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / (name + ".sock")));
  // The file's existence alone would not prove that anyone answers, so a request is also sent
  // through it and must arrive.
  EXPECT_TRUE(platform::bring_forward_running_instance(name, "KEST RUST", titles));
  EXPECT_TRUE(request_arrives());
}

TEST(BringForward, APathTooLongForASocketMeansNoListener) {
  test::TempDir tmp;
  // A Unix socket address holds only about a hundred bytes of path (108 on Linux), so this one
  // cannot fit. A 120-character folder name is still legal for the file system, so the folder
  // itself can be created.
  const std::filesystem::path deep = tmp.path() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(deep));
  platform::BringForwardListener listener("kest-test-lock");
  EXPECT_FALSE(listener.listening());
  const std::string titles[] = {"x"};
  EXPECT_FALSE(platform::bring_forward_running_instance("kest-test-lock", "KEST RUST", titles));
}

// The runtime folder is named but never created, so the lock cannot be placed. The outcome must be
// Failed and not Exists, or a broken folder would look like a launcher that is already running.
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
