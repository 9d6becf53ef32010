#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/game_paths.h"
#include "core/md5.h"
#include "core/version.h"
#include "launcher_versions.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/fake_client.h"
#include "support/launcher_builds.h"
#include "support/test_support.h"
#include "update/self_update.h"

namespace kest {

namespace {

namespace fs = std::filesystem;
using test::executable_bytes;

// The launcher's own version and two newer ones, from the build.
const std::string OWN = LAUNCHER_VERSION;
const std::string NEWER = test::NEXT_LAUNCHER_VERSION;
const std::string NEWER_STILL = test::AFTER_NEXT_LAUNCHER_VERSION;

// ---- versions, names and the plausibility test ------------------------------------

TEST(SelfUpdateVersion, ComparesDigitRunsAgainstOwnVersion) {
  // The digit runs against an own version of 1.2.5.
  struct Case {
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.6", true},  {"1.3", true},     {"1.10", true},       {"2", true},
      {"1.2.5-beta2", true},  // the fourth number 2 exceeds the missing 0
      {"1.2.5", false}, {"1.2.5.0", false}, {"0", false},        {"", false},
      {"1.2.4", false}, {"v1.2.5", false},  {"1..2..6", true},   {"release 1 / 2 / 5", false},
      {"1.2.18446744073709551615", true},   // the largest 64-bit run still counts
      {"1.2.18446744073709551616", false},  // one more is left out: 1.2 against 1.2.5
      {"99999999999999999999999.0", false},  // left out entirely: 0 against 1.2.5
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered, "1.2.5"), c.newer) << '"' << c.offered << '"';
  EXPECT_FALSE(is_newer_version("1.2", "1.2.0.0"));
  EXPECT_TRUE(is_newer_version("1.2.0.1", "1.2"));
  // Without a second version the launcher's own is the one compared against.
  EXPECT_FALSE(is_newer_version(OWN));
  EXPECT_FALSE(is_newer_version(OWN + ".0"));
  EXPECT_FALSE(is_newer_version("v" + OWN));
  EXPECT_TRUE(is_newer_version(NEWER));
}

TEST(SelfUpdateNames, ExtensionReplacement) {
  struct Case {
    const char* file;
    const char* suffix;
    const char* want;
  };
  const Case cases[] = {
      {"app/kestlauncher.exe", "exe.new", "app/kestlauncher.exe.new"},
      {"app/KestLauncher (1).exe", "exe.old", "app/KestLauncher (1).exe.old"},
      {"app/kestlauncher", "exe.swap", "app/kestlauncher.exe.swap"},
      {"app/kest.launcher.bin", "exe.tmp", "app/kest.launcher.exe.tmp"},
      {"app.v2/kestlauncher", "exe.new", "app.v2/kestlauncher.exe.new"},
      {"app/.hidden", "exe.new", "app/.exe.new"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_extension_replaced(u8path(c.file), c.suffix), u8path(c.want)) << c.file;
}

TEST(SelfUpdatePlausible, SizeSignatureAndKind) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    bool plausible;
  };
  const std::string signature(platform::EXECUTABLE_SIGNATURE);
  const Case cases[] = {
      {"exact", executable_bytes(65536, 'x'), true},
      {"short", executable_bytes(65535, 'x'), false},
      {"unsigned", std::string(65536, 'x'), false},
      {"half-signature", signature.substr(0, 1) + std::string(65535, 'x'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    test::write_file(tmp.path() / c.name, c.bytes);
    EXPECT_EQ(is_plausible_executable(tmp.path() / c.name), c.plausible) << c.name;
    EXPECT_EQ(is_plausible_executable_body(c.bytes), c.plausible) << c.name;
  }
  fs::create_directories(tmp.path() / "folder.exe");
  EXPECT_FALSE(is_plausible_executable(tmp.path() / "folder.exe"));
  EXPECT_FALSE(is_plausible_executable(tmp.path() / "missing.exe"));
  // Real programs of this system pass.
  EXPECT_TRUE(is_plausible_executable(test::fake_client_program()));
}

TEST(SelfUpdateBody, RefusedBeforeTheDigestAndComparedExactly) {
  LauncherRelease release;
  const std::string good = executable_bytes(70000, 'g');
  const std::string digest = *md5_bytes(good);
  ASSERT_EQ(digest.size(), 32u);
  release.md5 = digest;
  EXPECT_EQ(check_launcher_body(good, release), BodyProblem::None);

  // Too short or unsigned: refused as damaged even when the digest would match.
  const std::string short_body = executable_bytes(65535, 'g');
  release.md5 = *md5_bytes(short_body);
  EXPECT_EQ(check_launcher_body(short_body, release), BodyProblem::Damaged);
  const std::string unsigned_body(70000, 'g');
  release.md5 = *md5_bytes(unsigned_body);
  EXPECT_EQ(check_launcher_body(unsigned_body, release), BodyProblem::Damaged);

  // Exact comparison: no trimming, no case folding here.
  release.md5 = digest + " ";
  EXPECT_EQ(check_launcher_body(good, release), BodyProblem::Md5Mismatch);
  release.md5 = std::nullopt;  // no digest offered: taken unchecked
  EXPECT_EQ(check_launcher_body(good, release), BodyProblem::None);
  EXPECT_EQ(*md5_bytes(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// ---- the replacement --------------------------------------------------------------

// Every case with T in each of test::app_folders(), a long one included.
class Swap : public testing::TestWithParam<test::AppFolder> {
 protected:
  void SetUp() override {
    test::write_file(install_.target(), old_build_);
    test::write_file(install_.staged(), new_build_);
  }
  fs::path backup() const { return install_.data() / "kestlauncher.exe.old"; }
  bool exists(const fs::path& file) const { return fs::exists(platform::for_file_calls(file)); }
  test::LauncherInstall install_{GetParam().folder};
  const std::string old_build_ = executable_bytes(70000, 'o');
  const std::string new_build_ = executable_bytes(80000, 'n');
};

TEST_P(Swap, SameVolumeMovesTheRunningExecutableToTheDataFolder) {
  ASSERT_TRUE(swap_in_executable(install_.target(), install_.staged(), install_.system()).ok());
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
  EXPECT_FALSE(exists(install_.staged()));
  ASSERT_GE(install_.log.renames.size(), 2u);
  EXPECT_EQ(install_.log.renames[0], std::make_pair(install_.target(), backup()));
  EXPECT_EQ(install_.log.renames[1], std::make_pair(install_.staged(), install_.target()));
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
  // Nothing of the replacement is left beside T (a running T would keep B alive
  // until the sweep at the next start; here nothing runs from it).
  for (const char* left : {"kestlauncher.exe.swap", "kestlauncher.exe.old", "kestlauncher.exe.new"})
    EXPECT_FALSE(exists(install_.app() / left)) << left;
  auto held = platform::list_folder(install_.app());
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(*held, std::vector<fs::path>{install_.target()});
}

TEST_P(Swap, WithoutDataFolderTheBackupGoesBesideTheExecutable) {
  SelfUpdateSystem s = install_.system();
  s.data_folder = [] { return Result<fs::path>(fail("Не удалось найти AppData")); };
  ASSERT_TRUE(swap_in_executable(install_.target(), install_.staged(), s).ok());
  ASSERT_FALSE(install_.log.renames.empty());
  EXPECT_EQ(install_.log.renames[0],
            std::make_pair(install_.target(), install_.app() / "kestlauncher.exe.old"));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
}

TEST_P(Swap, AnotherVolumeGoesThroughTheSwapFile) {
  // The backup cannot be reached by a rename (as from another volume): here a
  // folder with content holds its name.
  fs::create_directories(backup() / "held");
  ASSERT_TRUE(swap_in_executable(install_.target(), install_.staged(), install_.system()).ok());
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
  EXPECT_FALSE(exists(install_.staged()));
  EXPECT_FALSE(exists(install_.app() / "kestlauncher.exe.swap"));
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
}

// D:\Games\kestlauncher.exe with the data folder on C:: the move into the data
// folder fails because the volumes differ, so the backup goes beside T, which a
// rename on T's own volume always reaches. Leftovers go from both places.
TEST_P(Swap, DataFolderOnAnotherVolumePutsTheBackupBesideTheExecutable) {
  SelfUpdateSystem s = install_.system();
  const fs::path data = install_.data();
  auto real_rename = s.rename;
  std::vector<fs::path> refused;
  s.rename = [real_rename, data, &refused](const fs::path& from, const fs::path& to) -> Status {
    if (to.parent_path() == data) {
      refused.push_back(to);
      return fail("The system cannot move the file to a different disk drive.");
    }
    return real_rename(from, to);
  };
  s.same_volume = [data](const fs::path& a, const fs::path& b) { return (a.parent_path() == data) == (b == data); };
  const fs::path beside = install_.app() / "kestlauncher.exe.old";
  test::write_file(beside, "leftover of an earlier replacement");
  test::write_file(backup(), "leftover in the data folder");
  // The running T stays beside, as Windows keeps a running image.
  auto real_remove = s.remove;
  s.remove = [real_remove, beside, this](const fs::path& file) {
    if (file == beside && test::HoldsBytes(beside, old_build_)) return;
    real_remove(file);
  };

  ASSERT_TRUE(swap_in_executable(install_.target(), install_.staged(), s).ok());
  EXPECT_EQ(refused, std::vector<fs::path>{backup()});
  ASSERT_EQ(install_.log.renames.size(), 2u);
  EXPECT_EQ(install_.log.renames[0], std::make_pair(install_.target(), beside));
  EXPECT_EQ(install_.log.renames[1], std::make_pair(install_.staged(), install_.target()));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
  EXPECT_TRUE(test::HoldsBytes(beside, old_build_));
  EXPECT_FALSE(exists(backup())) << "the data folder's leftover stays";
  EXPECT_FALSE(exists(install_.app() / "kestlauncher.exe.swap"));
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});

  // The next start's sweep removes the backup beside T as well.
  sweep_update_leftovers(install_.system());
  EXPECT_FALSE(exists(beside));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
}

// A move into the data folder that fails on the same volume (a folder holds B's
// name) is not a question of drives: the replacement goes through the swap file
// as before, and nothing is put beside T.
TEST_P(Swap, FailedMoveOnTheSameVolumeDoesNotUseTheBesideBackup) {
  fs::create_directories(backup() / "held");
  ASSERT_TRUE(swap_in_executable(install_.target(), install_.staged(), install_.system()).ok());
  for (const auto& [from, to] : install_.log.renames)
    EXPECT_NE(to, install_.app() / "kestlauncher.exe.old");
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
}

TEST_P(Swap, RealSecondVolumeWhenTheMachineHasOne) {
  // Linux keeps /dev/shm on a file system of its own: a rename into it fails with
  // EXDEV, as a rename onto another drive does on Windows.
  const fs::path other = u8path("/dev/shm");
  std::error_code ec;
  if (!fs::is_directory(other, ec)) GTEST_SKIP() << "no second volume here";
  const fs::path data_root = other / ("kest-swap-" + std::to_string(platform::current_process_id()));
  fs::create_directories(data_root, ec);
  test::write_file(install_.root() / "probe", "x");
  if (platform::rename_file(install_.root() / "probe", data_root / "probe")) {
    fs::remove_all(data_root, ec);
    GTEST_SKIP() << "/dev/shm is on the same volume here";
  }
  test::ScopedEnv data_elsewhere("LOCALAPPDATA", path_utf8(data_root));
  const bool swapped = swap_in_executable(install_.target(), install_.staged(), install_.system()).ok();
  fs::remove_all(data_root, ec);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
  EXPECT_FALSE(exists(install_.staged()));
  EXPECT_FALSE(exists(install_.app() / "kestlauncher.exe.swap"));
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
  // The backup went beside T, on T's volume (and was cleaned up there).
  ASSERT_GE(install_.log.renames.size(), 2u);
  EXPECT_EQ(install_.log.renames[1], std::make_pair(install_.target(), install_.app() / "kestlauncher.exe.old"));
  EXPECT_FALSE(exists(install_.app() / "kestlauncher.exe.old"));
}

TEST(SameVolume, OneFolderAndItsFilesAreOneVolume) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "a", "a");
  fs::create_directories(tmp.path() / "sub");
  EXPECT_TRUE(platform::same_volume(tmp.path() / "a", tmp.path() / "sub"));
  EXPECT_TRUE(platform::same_volume(tmp.path(), tmp.path() / "a"));
  // Unknown counts as the same.
  EXPECT_TRUE(platform::same_volume(tmp.path() / "missing" / "x", tmp.path()));
}

TEST_P(Swap, ReplacementThatCannotRunIsRefused) {
  // A folder or a stale broken file under the staged name never takes T's place.
  test::write_file(install_.staged(), "half a download");
  auto swapped = swap_in_executable(install_.target(), install_.staged(), install_.system());
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "rename new: файл замены повреждён");
  EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
  EXPECT_TRUE(install_.log.renames.empty());
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_P(Swap, SecondRenameFailurePutsTheExecutableBack) {
  SelfUpdateSystem s = install_.system();
  auto real = s.rename;
  const fs::path staged = install_.staged();
  s.rename = [real, staged](const fs::path& from, const fs::path& to) -> Status {
    if (from == staged) return fail("sharing violation");
    return real(from, to);
  };
  auto swapped = swap_in_executable(install_.target(), install_.staged(), s);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "rename new: sharing violation");
  EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_P(Swap, CopyToSwapFileFailure) {
  fs::create_directories(backup() / "held");
  SelfUpdateSystem s = install_.system();
  s.copy = [](const fs::path&, const fs::path&) -> Status { return fail("disk full"); };
  auto swapped = swap_in_executable(install_.target(), install_.staged(), s);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "copy new: disk full");
  EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
  EXPECT_TRUE(install_.log.restarts.empty());
}

// T behaves like the running image on Windows: it can be renamed by nobody here,
// neither deleted nor overwritten.
SelfUpdateSystem running_target(SelfUpdateSystem s, const fs::path& target) {
  auto real_rename = s.rename;
  auto real_copy = s.copy;
  auto real_remove = s.remove;
  s.rename = [real_rename, target](const fs::path& from, const fs::path& to) -> Status {
    if (from == target || to == target) return fail("access denied");
    return real_rename(from, to);
  };
  s.copy = [real_copy, target](const fs::path& from, const fs::path& to) -> Status {
    if (to == target) return fail("in use");
    return real_copy(from, to);
  };
  s.remove = [real_remove, target](const fs::path& file) {
    if (file != target) real_remove(file);
  };
  return s;
}

TEST_P(Swap, UnreplacedRunningExecutableIsAFailureNotARestart) {
  auto swapped = swap_in_executable(install_.target(), install_.staged(),
                                    running_target(install_.system(), install_.target()));
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "replace broken exe: access denied");
  // No restart into the old build (which would meet the same offer and loop).
  EXPECT_TRUE(install_.log.restarts.empty());
  EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
  EXPECT_FALSE(exists(install_.app() / "kestlauncher.exe.swap"));
  // The staged build stays for the next start.
  EXPECT_TRUE(test::HoldsBytes(install_.staged(), new_build_));
}

TEST_P(Swap, CopyOverTheExecutableCompletesAFailedRename) {
  SelfUpdateSystem s = install_.system();
  auto real_rename = s.rename;
  const fs::path target = install_.target();
  s.rename = [real_rename, target](const fs::path& from, const fs::path& to) -> Status {
    if (from == target || to == target) return fail("access denied");
    return real_rename(from, to);
  };
  ASSERT_TRUE(swap_in_executable(install_.target(), install_.staged(), s).ok());
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
  EXPECT_FALSE(exists(install_.staged()));
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
}

TEST_P(Swap, ExecutableLostOnTheWayIsReported) {
  SelfUpdateSystem s = install_.system();
  auto real_rename = s.rename;
  const fs::path target = install_.target();
  s.rename = [real_rename, target](const fs::path& from, const fs::path& to) -> Status {
    if (from == target || to == target) return fail("access denied");
    return real_rename(from, to);
  };
  s.copy = [copy = s.copy, target](const fs::path& from, const fs::path& to) -> Status {
    if (to == target) return fail("in use");
    return copy(from, to);
  };
  auto swapped = swap_in_executable(install_.target(), install_.staged(), s);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "replace broken exe: access denied");
  EXPECT_FALSE(exists(install_.target()));
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_P(Swap, RestartFailureIsTheOutcome) {
  SelfUpdateSystem s = install_.system();
  s.restart = [](const fs::path&) -> Status { return fail("Не удалось перезапустить лаунчер: x"); };
  auto swapped = swap_in_executable(install_.target(), install_.staged(), s);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "Не удалось перезапустить лаунчер: x");
}

INSTANTIATE_TEST_SUITE_P(Folders, Swap, testing::ValuesIn(test::app_folders()), test::app_folder_name);

// ---- leftovers --------------------------------------------------------------------

TEST(SelfUpdateLeftovers, RemoveSwapLeftoversDeletesEveryName) {
  test::LauncherInstall install;
  const fs::path app = install.root() / "app";
  const fs::path target = app / "KestLauncher-setup.exe";
  const std::vector<fs::path> leftovers{app / "KestLauncher-setup.exe.new", app / "KestLauncher-setup.exe.old",
                                        app / "kestlauncher.exe.old", app / "kestlauncher.exe.new",
                                        install.data() / "kestlauncher.exe.old"};
  for (const fs::path& f : leftovers) test::write_file(f, executable_bytes(70000, 'x'));
  test::write_file(target, executable_bytes(70000, 't'));
  test::write_file(app / "notes.txt", "keep");
  remove_swap_leftovers(target, install.system());
  for (const fs::path& f : leftovers) EXPECT_FALSE(fs::exists(f)) << path_utf8(f);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(app / "notes.txt"));
}

TEST(SelfUpdateLeftovers, SweepKeepsPlausibleStagedFilesOnly) {
  test::LauncherInstall install;
  const fs::path app = install.root() / "app";
  // T without an extension, as a launcher built for Linux is named.
  const fs::path target = app / "kestlauncher";
  SelfUpdateSystem s = install.system();
  s.own_executable = [target] { return Result<fs::path>(target); };
  test::write_file(target, executable_bytes(70000, 't'));

  const std::vector<fs::path> deleted{app / "kestlauncher.exe.old", app / "kestlauncher.old",
                                      install.data() / "kestlauncher.exe.old", install.data() / "update.exe.old",
                                      app / "kestlauncher.exe.new" /* not plausible */};
  for (const fs::path& f : deleted) test::write_file(f, "leftover");
  test::write_file(app / "kestlauncher.new", executable_bytes(70000, 'n'));  // plausible: kept
  test::write_file(install.data() / "config.json", "{}");

  sweep_update_leftovers(s);
  sweep_update_leftovers(s);  // twice in a row, as at the start
  for (const fs::path& f : deleted) EXPECT_FALSE(fs::exists(f)) << path_utf8(f);
  EXPECT_TRUE(fs::exists(app / "kestlauncher.new"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(install.data() / "config.json"));

  // A plausible staged file under the canonical name is kept for the recovery too.
  test::write_file(app / "kestlauncher.exe.new", executable_bytes(70000, 'n'));
  sweep_update_leftovers(s);
  EXPECT_TRUE(fs::exists(app / "kestlauncher.exe.new"));
}

#ifndef _WIN32
TEST(SelfUpdateLeftovers, NameThatIsNotUnicodeSkipsItsOwnSiblings) {
  // Only Linux lets a file name be bytes that are not UTF-8.
  test::LauncherInstall install;
  const fs::path app = install.root() / "app";
  const fs::path target = app / fs::path(std::string("kest\xff"));
  SelfUpdateSystem s = install.system();
  s.own_executable = [target] { return Result<fs::path>(target); };
  test::write_file(app / fs::path(std::string("kest\xff.old")), "leftover");
  test::write_file(app / "kestlauncher.exe.old", "leftover");
  sweep_update_leftovers(s);
  EXPECT_TRUE(fs::exists(app / fs::path(std::string("kest\xff.old"))));
  EXPECT_FALSE(fs::exists(app / "kestlauncher.exe.old"));
}
#endif

TEST(SelfUpdateLeftovers, SweepWithoutOwnPathStillCleansTheDataFolder) {
  test::LauncherInstall install;
  SelfUpdateSystem s = install.system();
  s.own_executable = [] { return Result<fs::path>(fail("no path")); };
  test::write_file(install.data() / "kestlauncher.exe.old", "x");
  sweep_update_leftovers(s);
  EXPECT_FALSE(fs::exists(install.data() / "kestlauncher.exe.old"));
}

// ---- restart ---------------------------------------------------------------------------

TEST(SelfUpdateRestart, StartsTheExecutableWithoutArguments) {
  test::TempDir tmp;
  const fs::path program = tmp.path() / "new launcher" / "kestlauncher.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(test::fake_client_program(), program);
  const fs::path log = tmp.path() / "restart.log";
  test::ScopedEnv log_env("KEST_FAKE_CLIENT_LOG", path_utf8(log));
  ASSERT_TRUE(restart_launcher(program).ok());
  ASSERT_TRUE(test::wait_for_log_line(log, "end"));
  EXPECT_TRUE(test::log_values(log, "arg").empty());
  EXPECT_TRUE(same_path(u8path(test::log_values(log, "program")[0]), program));
  // The launcher's own working folder.
  EXPECT_TRUE(same_path(u8path(test::log_values(log, "cwd")[0]), fs::current_path()));

  auto failed = restart_launcher(tmp.path() / "gone.exe");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Не удалось перезапустить лаунчер: ", 0), 0u) << failed.error();
  EXPECT_GT(failed.error().size(), std::string("Не удалось перезапустить лаунчер: ").size());
}

// ---- the start-up check against a content server on loopback ----------------------

class StartupCheck : public testing::Test {
 protected:
  void SetUp() override { test::write_file(install_.target(), old_build_); }
  SelfCheckOutcome check() { return startup_self_check(install_.settings, install_.system()); }
  int launcher_downloads() { return install_.server().count("GET", "/launcher/kestlauncher.exe"); }
  test::LauncherInstall install_;
  const std::string old_build_ = executable_bytes(70000, 'o');
  const std::string new_build_ = executable_bytes(90000, 'n');
};

TEST_F(StartupCheck, NewerBuildReplacesTheExecutableAndRestarts) {
  std::string upper = *md5_bytes(new_build_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  install_.offer(NEWER, new_build_, "kestlauncher.exe", upper);  // the server may write it in upper case
  EXPECT_EQ(check(), SelfCheckOutcome::restarted(NEWER));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
  EXPECT_FALSE(fs::exists(install_.staged()));
  EXPECT_TRUE(install_.log.debug_log.empty());
  // The download carried the launcher's own user agent.
  const auto requests = install_.server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.at("user-agent"), "KestLauncher/" + OWN);
}

TEST_F(StartupCheck, FileNameOfTheOfferIsEncoded) {
  install_.offer("2.0", new_build_, "kest launcher+2.exe");
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("2.0"));
  EXPECT_EQ(install_.server().count("GET", "/launcher/kest launcher+2.exe"), 1);
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
}

TEST_F(StartupCheck, NothingToDo) {
  // No "launcher" section: silent.
  install_.server().set_config("{\"clearBeforeUpdate\":[]}");
  EXPECT_EQ(check(), SelfCheckOutcome::proceed());
  // A document that is not an object has no section either.
  install_.server().set_config("[1,2]");
  EXPECT_EQ(check(), SelfCheckOutcome::proceed());
  // The same or an older version.
  install_.offer(OWN, new_build_);
  EXPECT_EQ(check(), SelfCheckOutcome::proceed());
  install_.offer("v" + OWN, new_build_);
  EXPECT_EQ(check(), SelfCheckOutcome::proceed());
  EXPECT_EQ(launcher_downloads(), 0);
  EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
  EXPECT_TRUE(install_.log.restarts.empty());
  EXPECT_TRUE(install_.log.debug_log.empty());  // nothing skipped, nothing to tell
}

TEST_F(StartupCheck, RefusedBodiesLeaveEverythingAsItWas) {
  struct Case {
    std::string body;
    std::optional<std::string> md5;
    std::string reason;
    std::string reason_en;
  };
  const std::string short_body = executable_bytes(65535, 'n');
  const std::string unsigned_body(90000, 'n');
  const std::vector<Case> cases{
      {short_body, *md5_bytes(short_body), "Ошибка загрузки лаунчера: файл повреждён",
       "Launcher download failed: the file is damaged"},
      {unsigned_body, *md5_bytes(unsigned_body), "Ошибка загрузки лаунчера: файл повреждён",
       "Launcher download failed: the file is damaged"},
      {new_build_, *md5_bytes(new_build_) + " ", "Ошибка загрузки лаунчера: md5 не совпал",
       "Launcher download failed: MD5 mismatch"},
      {new_build_, std::string(32, '0'), "Ошибка загрузки лаунчера: md5 не совпал",
       "Launcher download failed: MD5 mismatch"},
  };
  for (const Case& c : cases) {
    install_.offer(NEWER, c.body, "kestlauncher.exe", c.md5);
    EXPECT_EQ(check(), SelfCheckOutcome::skipped(c.reason, c.reason_en));
    EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
    EXPECT_FALSE(fs::exists(install_.staged()));
  }
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_F(StartupCheck, ServerFailures) {
  // The configuration is not JSON.
  install_.server().set_config("{launcher");
  auto outcome = check();
  EXPECT_EQ(outcome.kind, SelfCheckOutcome::Kind::Skipped);
  EXPECT_EQ(outcome.text.rfind("config json: ", 0), 0u) << outcome.text;
  EXPECT_GT(outcome.text.size(), std::string("config json: ").size());

  // The configuration request fails.
  install_.server().add_fault("/api/config", test::Fault::make(test::Fault::Kind::Status, 500).limit(1));
  outcome = check();
  EXPECT_EQ(outcome, SelfCheckOutcome::skipped("Сервер вернул HTTP 500 Internal Server Error"));
  // The server's own text has no English form: the window shows it as it is.
  EXPECT_EQ(outcome.reason(Language::en), "Сервер вернул HTTP 500 Internal Server Error");

  // The build is missing: eight attempts with the growing pauses, then the reason.
  install_.server().set_config(
      "{\"launcher\":{\"version\":\"" + NEWER + "\",\"file\":\"missing.exe\"}}");
  outcome = check();
  EXPECT_EQ(outcome, SelfCheckOutcome::skipped("Ошибка загрузки лаунчера: HTTP 404 Not Found",
                                               "Launcher download failed: HTTP 404 Not Found"));
  EXPECT_EQ(install_.server().count("GET", "/launcher/missing.exe"), 8);
  std::vector<std::chrono::milliseconds> pauses;
  for (int n = 1; n <= 7; ++n) pauses.push_back(std::chrono::milliseconds(600 * n));
  EXPECT_EQ(install_.log.sleeps, pauses);
  EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
}

TEST_F(StartupCheck, NoServerAnswers) {
  SelfUpdateSystem s = install_.system();
  install_.server().set_health_status(503);
  auto outcome = startup_self_check(install_.settings, s);
  EXPECT_EQ(outcome.kind, SelfCheckOutcome::Kind::Skipped);
  EXPECT_EQ(outcome.text.rfind("Нет связи с сервером обновлений. ", 0), 0u) << outcome.text;
}

TEST_F(StartupCheck, StagedFileThatCannotBeWrittenOrIsDamagedOnDisk) {
  install_.offer(NEWER, new_build_);
  // Written short (as by a failing disk): checked after writing and deleted.
  SelfUpdateSystem s = install_.system();
  s.write_file = [](const fs::path& file, std::string_view bytes) {
    return platform::write_file_replacing(file, bytes.substr(0, 1000));
  };
  EXPECT_EQ(startup_self_check(install_.settings, s),
            SelfCheckOutcome::skipped("Ошибка загрузки лаунчера: записанный файл повреждён",
                                      "Launcher download failed: the written file is damaged"));
  EXPECT_FALSE(fs::exists(install_.staged()));

  // Cannot be written at all: a folder with content holds its name. The reason
  // is the system's text.
  fs::create_directories(install_.staged() / "held");
  auto outcome = check();
  EXPECT_EQ(outcome.kind, SelfCheckOutcome::Kind::Skipped);
  EXPECT_FALSE(outcome.text.empty());
  EXPECT_TRUE(test::HoldsBytes(install_.target(), old_build_));
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_F(StartupCheck, UnreplaceableRunningExecutableDoesNotRestartInALoop) {
  install_.offer(NEWER, new_build_);
  const SelfUpdateSystem s = running_target(install_.system(), install_.target());
  EXPECT_EQ(startup_self_check(install_.settings, s),
            SelfCheckOutcome::skipped("replace broken exe: access denied"));
  EXPECT_TRUE(install_.log.restarts.empty());
  // The next start installs the staged build without a download, and fails the
  // same way without a restart: the window opens each time.
  EXPECT_EQ(startup_self_check(install_.settings, s),
            SelfCheckOutcome::skipped("Восстановление лаунчера (.new): replace broken exe: access denied",
                                      "Launcher repair (.new): replace broken exe: access denied"));
  EXPECT_EQ(launcher_downloads(), 1);
  EXPECT_TRUE(install_.log.restarts.empty());
}

// The server offers a newer version but serves a build that still reports the
// old one: the first start installs it once; every later start recognises the
// offer it already installed and opens the window with the reason instead of
// looping.
TEST_F(StartupCheck, OfferAlreadyInstalledIsNotInstalledAgain) {
  struct Case {
    const char* name;
    bool offer_md5;
  };
  for (const Case c : {Case{"offer with md5", true}, Case{"offer without md5", false}}) {
    SCOPED_TRACE(c.name);
    test::write_file(install_.target(), old_build_);
    fs::remove(install_.data() / INSTALLED_OFFER_FILE);
    install_.log.restarts.clear();
    const int downloads_before = launcher_downloads();
    // The served build is this very launcher with other bytes: it reports OWN.
    const std::string served = executable_bytes(90000, c.offer_md5 ? 'a' : 'b');
    install_.offer(NEWER, served, "kestlauncher.exe",
                   c.offer_md5 ? std::optional<std::string>(*md5_bytes(served)) : std::nullopt);

    EXPECT_EQ(check(), SelfCheckOutcome::restarted(NEWER));
    EXPECT_TRUE(test::HoldsBytes(install_.target(), served));
    EXPECT_EQ(read_installed_offer(install_.system()), (InstalledOffer{NEWER, *md5_bytes(served)}));

    // The restarted process, and every start after it.
    const std::string reason = "Лаунчер " + NEWER + " уже установлен, но сообщает версию " + OWN + ": повторное обновление пропущено";
    const std::string reason_en = "Launcher " + NEWER + " is already installed but reports version " + OWN + ": not updating it again";
    install_.log.debug_log.clear();
    for (int start = 0; start < 3; ++start) {
      const SelfCheckOutcome outcome = check();
      EXPECT_EQ(outcome, SelfCheckOutcome::skipped(reason, reason_en));
      // The window shows it in the player's language.
      EXPECT_EQ(outcome.reason(Language::ru), reason);
      EXPECT_EQ(outcome.reason(Language::en), reason_en);
    }
    // Every such start says why in the debug log.
    EXPECT_EQ(install_.log.debug_log, std::vector<std::string>(3, "self-update skipped: " + reason));
    EXPECT_EQ(install_.log.restarts.size(), 1u);
    // With a digest in the offer nothing is downloaded again; without one the
    // body must be fetched to be recognised, but is never installed again.
    EXPECT_EQ(launcher_downloads() - downloads_before, c.offer_md5 ? 1 : 4);
    EXPECT_TRUE(test::HoldsBytes(install_.target(), served));
    EXPECT_FALSE(fs::exists(install_.staged()));
  }
}

// What is remembered is this version with this digest: another build under the
// same version, or a newer version, is installed as usual.
TEST_F(StartupCheck, AnotherBuildOrVersionAfterAnInstalledOfferIsInstalled) {
  const std::string first = executable_bytes(90000, 'f');
  install_.offer(NEWER, first, "kestlauncher.exe", *md5_bytes(first));
  ASSERT_EQ(check(), SelfCheckOutcome::restarted(NEWER));

  const std::string fixed = executable_bytes(91000, 'x');
  install_.offer(NEWER, fixed, "kestlauncher.exe", *md5_bytes(fixed));
  EXPECT_EQ(check(), SelfCheckOutcome::restarted(NEWER));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), fixed));

  const std::string later = executable_bytes(92000, 'l');
  install_.offer(NEWER_STILL, later, "kestlauncher.exe", *md5_bytes(later));
  EXPECT_EQ(check(), SelfCheckOutcome::restarted(NEWER_STILL));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), later));
  EXPECT_EQ(read_installed_offer(install_.system()), (InstalledOffer{NEWER_STILL, *md5_bytes(later)}));
  EXPECT_EQ(install_.log.restarts.size(), 3u);
}

// Only a replacement that happened is remembered; a damaged record is none.
TEST_F(StartupCheck, InstalledOfferIsRememberedOnlyAfterAReplacement) {
  install_.offer(NEWER, new_build_, "kestlauncher.exe", *md5_bytes(new_build_));
  const SelfUpdateSystem unreplaceable = running_target(install_.system(), install_.target());
  EXPECT_EQ(startup_self_check(install_.settings, unreplaceable).kind, SelfCheckOutcome::Kind::Skipped);
  EXPECT_FALSE(fs::exists(install_.data() / INSTALLED_OFFER_FILE));
  fs::remove(install_.staged());

  const std::string damaged_files[] = {"", "{", "[]", "{\"version\": 1, \"md5\": \"x\"}", "{\"version\": \"" + NEWER + "\"}"};
  for (const std::string& damaged : damaged_files) {
    test::write_file(install_.data() / INSTALLED_OFFER_FILE, damaged);
    EXPECT_FALSE(read_installed_offer(install_.system())) << damaged;
  }
  EXPECT_EQ(check(), SelfCheckOutcome::restarted(NEWER));
}

TEST_F(StartupCheck, OwnPathUnknown) {
  SelfUpdateSystem s = install_.system();
  s.own_executable = [] { return Result<fs::path>(fail("no such process")); };
  EXPECT_EQ(startup_self_check(install_.settings, s), SelfCheckOutcome::skipped("no such process"));
}

TEST_F(StartupCheck, AfterTheSelfUpdateTheNextStartDeletesTheBackup) {
  install_.offer(NEWER, new_build_);
  // The previous build stays in B while it runs: keep B from being deleted the
  // way a running image is kept on Windows.
  SelfUpdateSystem s = install_.system();
  const fs::path backup = install_.data() / "kestlauncher.exe.old";
  auto real_remove = s.remove;
  s.remove = [real_remove, backup](const fs::path& file) {
    if (file != backup) real_remove(file);
  };
  EXPECT_EQ(startup_self_check(install_.settings, s), SelfCheckOutcome::restarted(NEWER));
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_TRUE(test::HoldsBytes(backup, old_build_));
  // The new process starts: the sweep runs before its check.
  sweep_update_leftovers(install_.system());
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), new_build_));
}

}  // namespace
}  // namespace kest
