// The game lock: its name per game folder, and the lock seen from another
// process (a copy of this test program holds it, lets it go or is killed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include "core/game_lock.h"
#include "platform/game_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// ---- the name ------------------------------------------------------------------

TEST(GameLockName, SpellingsOfOneFolderGiveOneName) {
#ifdef _WIN32
  const char* spellings[] = {"C:\\Games\\KEST RUST", "C:\\Games\\KEST RUST\\", "c:/games/kest rust",
                             "C:\\Games\\.\\Other\\..\\KEST RUST\\\\", "C:\\GAMES\\Kest Rust"};
#else
  const char* spellings[] = {"/games/KEST RUST", "/games/KEST RUST/", "/games//KEST RUST",
                             "/games/./other/../KEST RUST", "/GAMES/kest rust"};
#endif
  const std::string name = game_lock_name(u8path(spellings[0]));
  for (const char* spelling : spellings) EXPECT_EQ(game_lock_name(u8path(spelling)), name) << spelling;
  // A relative folder is taken from the working folder.
  EXPECT_EQ(game_lock_name("rust"), game_lock_name(fs::current_path() / "rust"));
  // Cyrillic letters fold too.
  EXPECT_EQ(game_lock_name(u8path("/Игры/Раст")), game_lock_name(u8path("/игры/РАСТ")));
}

TEST(GameLockName, OtherFoldersGetOtherNamesThatFitAFileOrObjectName) {
  const char* folders[] = {"/games/rust", "/games/rust2", "/games/rus", "/other/rust", "/games/rust/sub",
                           "/Игры/Раст", "/"};
  std::set<std::string> names;
  for (const char* folder : folders) {
    const std::string name = game_lock_name(u8path(folder));
    SCOPED_TRACE(folder);
    ASSERT_EQ(name.size(), std::string("kest-game-").size() + 16) << name;
    EXPECT_EQ(name.rfind("kest-game-", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(folders));
}

// ---- the lock seen from another process --------------------------------------------

// In the child: what it does, where it signals, which lock.
constexpr const char* kChildEnv = "KEST_GAME_LOCK_CHILD";
constexpr const char* kSignalsEnv = "KEST_GAME_LOCK_SIGNALS";
constexpr const char* kNameEnv = "KEST_GAME_LOCK_NAME";

// Waits (bounded) for a file of the other process.
bool wait_for_file(const fs::path& file) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void signal_file(const fs::path& file) { test::write_file(file, "1"); }

// The holder, run only in the child: takes the lock, tells "held", waits for "go",
// then lets go, tells "released" and waits for "end" ("release"), or is killed
// while it holds the lock ("killed").
void hold_the_lock(const std::string& mode) {
  const fs::path signals = u8path(*platform::get_env(kSignalsEnv));
  platform::GameLockResult taken = platform::take_game_lock(*platform::get_env(kNameEnv));
  ASSERT_EQ(taken.outcome, platform::GameLockOutcome::Taken) << taken.error_code;
  signal_file(signals / "held");
  ASSERT_TRUE(wait_for_file(signals / "go"));
  if (mode == "killed") {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    std::raise(SIGKILL);
#endif
  }
  taken.lock.release();
  signal_file(signals / "released");
  ASSERT_TRUE(wait_for_file(signals / "end"));
}

[[maybe_unused]] const bool kChildRegistered = [] {
  const char* mode = std::getenv(kChildEnv);
  if (mode == nullptr) return false;
  struct Holder : ::testing::Test {
    explicit Holder(std::string m) : mode_(std::move(m)) {}
    void TestBody() override { hold_the_lock(mode_); }
    std::string mode_;
  };
  const std::string m = mode;
  ::testing::RegisterTest("GameLockHolder", mode, nullptr, nullptr, __FILE__, __LINE__,
                          [m]() -> ::testing::Test* { return new Holder(m); });
  return true;
}();

class GameLockAcrossProcesses : public testing::Test {
 protected:
  // Starts this program again as the holder; the exit status arrives in `exit_`
  // once it has ended (join()).
  void start_holder(const std::string& mode) {
    test::ScopedEnv child(kChildEnv, mode);
    test::ScopedEnv signals(kSignalsEnv, path_utf8(signals_));
    test::ScopedEnv lock_name(kNameEnv, name_);
    platform::ProcessLaunch launch;
    launch.application = platform::executable_path();
    const std::string filter = "--gtest_filter=GameLockHolder." + mode;
    launch.command_line = "\"" + path_utf8(launch.application) + "\" " + filter;
    launch.arguments = {filter};
    holder_ = std::thread([this, launch] { exit_ = platform::run_process(launch, std::chrono::milliseconds(0)); });
    // The child reads its environment at its start; the variables may go once it
    // has the lock.
    ASSERT_TRUE(wait_for_file(signals_ / "held")) << "the holder did not take the lock";
  }
  void join() {
    if (holder_.joinable()) holder_.join();
  }
  void TearDown() override {
    signal_file(signals_ / "go");
    signal_file(signals_ / "end");
    join();
  }

  test::TempDir tmp_;
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", path_utf8(tmp_.path())};
  const fs::path signals_ = tmp_.path();
  const std::string name_ = game_lock_name(tmp_.path() / "Rust");
  std::thread holder_;
  std::optional<Result<int>> exit_;
};

TEST_F(GameLockAcrossProcesses, HeldWhileTheHolderHasItFreeOnceItLetsGo) {
  EXPECT_EQ(platform::probe_game_lock(name_), platform::GameLockState::Free);
  start_holder("release");
  EXPECT_EQ(platform::probe_game_lock(name_), platform::GameLockState::Held);
  EXPECT_EQ(platform::take_game_lock(name_).outcome, platform::GameLockOutcome::HeldElsewhere);
  // A probe takes nothing: the lock is still held after it.
  EXPECT_EQ(platform::probe_game_lock(name_), platform::GameLockState::Held);

  signal_file(signals_ / "go");
  ASSERT_TRUE(wait_for_file(signals_ / "released"));
  // The holder still runs, without the lock.
  EXPECT_EQ(platform::probe_game_lock(name_), platform::GameLockState::Free);
  platform::GameLockResult mine = platform::take_game_lock(name_);
  EXPECT_EQ(mine.outcome, platform::GameLockOutcome::Taken);
  EXPECT_TRUE(mine.lock.held());
  mine.lock.release();

  signal_file(signals_ / "end");
  join();
  ASSERT_TRUE(exit_ && exit_->ok());
  EXPECT_EQ(exit_->value(), 0) << "the holder's own checks failed";
}

TEST_F(GameLockAcrossProcesses, AKilledHolderLeavesTheLockFree) {
  start_holder("killed");
  EXPECT_EQ(platform::probe_game_lock(name_), platform::GameLockState::Held);
  signal_file(signals_ / "go");
  join();
  ASSERT_TRUE(exit_ && exit_->ok());
  EXPECT_NE(exit_->value(), 0);  // it did not end on its own
  EXPECT_FALSE(fs::exists(signals_ / "released"));
  EXPECT_EQ(platform::probe_game_lock(name_), platform::GameLockState::Free);
  platform::GameLockResult mine = platform::take_game_lock(name_);
  EXPECT_EQ(mine.outcome, platform::GameLockOutcome::Taken);
}

// Another folder's lock is another lock: a game running from one install holds
// up nothing of another.
TEST_F(GameLockAcrossProcesses, OtherFoldersLocksStayFree) {
  start_holder("release");
  const std::string other = game_lock_name(tmp_.path() / "Rust 2");
  EXPECT_EQ(platform::probe_game_lock(other), platform::GameLockState::Free);
  EXPECT_EQ(platform::take_game_lock(other).outcome, platform::GameLockOutcome::Taken);
}

// ---- in one process --------------------------------------------------------------

// The window and the helper live in other processes, but a thread of the
// holder's process that is not the holder's own sees the lock held, and the
// lock goes free when its owner lets go.
TEST(GameLockInOneProcess, AnotherThreadSeesItHeldUntilReleased) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(tmp.path()));
  const std::string name = game_lock_name(tmp.path() / "Rust");
  auto probe_elsewhere = [&] {
    platform::GameLockState seen = platform::GameLockState::Unknown;
    std::thread([&] { seen = platform::probe_game_lock(name); }).join();
    return seen;
  };
  platform::GameLockResult held = platform::take_game_lock(name);
  ASSERT_EQ(held.outcome, platform::GameLockOutcome::Taken);
  EXPECT_EQ(probe_elsewhere(), platform::GameLockState::Held);
  held.lock.release();
  EXPECT_FALSE(held.lock.held());
  EXPECT_EQ(probe_elsewhere(), platform::GameLockState::Free);
}

#ifndef _WIN32
TEST(GameLockInOneProcess, UnusableLockFolderFailsWithTheSystemErrorAndProbesUnknown) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", path_utf8(tmp.path() / "missing"));
  const platform::GameLockResult r = platform::take_game_lock("kest-game-0000000000000000");
  EXPECT_EQ(r.outcome, platform::GameLockOutcome::Failed);
  EXPECT_NE(r.error_code, 0u);
  EXPECT_FALSE(r.lock.held());
  // No such lock file at all: nobody holds it.
  EXPECT_EQ(platform::probe_game_lock("kest-game-0000000000000000"), platform::GameLockState::Free);
  // A lock folder that is a file: the system does not tell.
  test::write_file(tmp.path() / "file", "x");
  test::ScopedEnv not_a_folder("XDG_RUNTIME_DIR", path_utf8(tmp.path() / "file"));
  EXPECT_EQ(platform::probe_game_lock("kest-game-0000000000000000"), platform::GameLockState::Unknown);
}
#endif

}  // namespace
}  // namespace kest
