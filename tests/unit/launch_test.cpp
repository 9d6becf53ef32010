#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/game_lock.h"
#include "core/game_paths.h"
#include "core/settings.h"
#include "main/launch.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/game_lock.h"
#include "platform/spawn.h"
#include "support/fake_client.h"
#include "support/test_support.h"
#include "update/user_folders.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::log_lines;
using test::log_values;
using test::wait_for_log_line;

// ---- the helper's command line -------------------------------------------------

struct QuoteCase {
  const char* folder;
  const char* quoted;
};

// Backslashes are doubled only where a quote follows, be it the closing one or one in the text;
// elsewhere they stay single. In C:\a\"b the backslash before the quote becomes two, and a third
// escapes the quote itself. The quotes are added without regard to spaces, so an empty folder
// still makes an argument.
TEST(LaunchCommandLine, QuotesFolderByWindowsRules) {
  const QuoteCase cases[] = {
      {R"(C:\Games\Rust)", R"("C:\Games\Rust")"},
      {R"(C:\Games\Rust\)", R"("C:\Games\Rust\\")"},
      {R"(C:\Games\Rust\\)", R"("C:\Games\Rust\\\\")"},
      {R"(C:\Program Files\Rust)", R"("C:\Program Files\Rust")"},
      {R"(\\server\share\)", R"("\\server\share\\")"},
      {R"(C:\a\"b)", R"("C:\a\\\"b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.folder), c.quoted) << c.folder;
}

TEST(LaunchCommandLine, HelperArgumentsGiveTheFolderBackUnchanged) {
  // Split by the system's own rules on Windows (CommandLineToArgvW).
  const char* folders[] = {
      R"(C:\Games\Rust)",
      R"(C:\Games\Rust\)",
      R"(C:\Games\Rust\\\)",
      R"(C:\Program Files (x86)\Steam\steamapps\common\Rust\)",
      "D:\\Игры\\KEST RUST\\",
      R"(\\server\share\Rust\)",
      R"(C:\odd\"quote\)",
      R"(C:\tab	and  two spaces)",
      "/home/player/games/rust/",
  };
  for (const char* folder : folders) {
    const std::string line =
        "\"C:\\Games\\Rust\\kestlauncher.exe\" " + launch_helper_arguments(u8path(folder));
    const std::vector<std::string> args = platform::split_command_line(line);
    // Program, mode, --game-dir and folder. A folder whose spaces or trailing backslash were
    // quoted wrongly would change this count or swallow the closing quote.
    ASSERT_EQ(args.size(), 4u) << line;
    EXPECT_EQ(args[0], "C:\\Games\\Rust\\kestlauncher.exe");
    EXPECT_EQ(args[1], "--launch-game");
    EXPECT_TRUE(is_launch_helper(args));
    // The launcher has another helper mode as well; one command line must not count as both.
    EXPECT_FALSE(is_update_helper(args));
    EXPECT_EQ(game_dir_argument(args), std::optional<std::string>(folder)) << line;
  }
  // Pins the exact text besides the round trip: the folder's one trailing backslash stands doubled
  // before the closing quote.
  EXPECT_EQ(launch_helper_arguments(u8path("C:\\Games\\Rust\\")), "--launch-game --game-dir \"C:\\Games\\Rust\\\\\"");
}

TEST(LaunchCommandLine, ClientLineIsQuotedPathAndOptionsAsTyped) {
  const fs::path client = u8path("C:\\Games\\Rust\\RustClient.exe");
  // Empty options add nothing at all, not even a space after the quoted path.
  EXPECT_EQ(game_client_command_line(client, ""), "\"C:\\Games\\Rust\\RustClient.exe\"");
  EXPECT_EQ(game_client_command_line(client, "-nolog"), "\"C:\\Games\\Rust\\RustClient.exe\" -nolog");
  // Neither split nor escaped: the client parses its options itself.
  EXPECT_EQ(game_client_command_line(client, "-a \"b c\\\" +connect x"),
            "\"C:\\Games\\Rust\\RustClient.exe\" -a \"b c\\\" +connect x");
}

TEST(LaunchCommandLine, CanonicalNameFoldsOnlyAsciiLetters) {
  struct Case {
    const char* name;
    bool canonical;
  };
  // Letter case counts for nothing among ASCII letters, but the rest of the name must match
  // exactly. The literal with the KELVIN SIGN is split in two because the "e" that follows is a
  // hexadecimal digit and would be read as part of the escape.
  const Case cases[] = {
      {"kestlauncher.exe", true},
      {"KESTLAUNCHER.EXE", true},
      {"KestLauncher.Exe", true},
      {"kestlauncher.exe.tmp", false},
      {"kestlauncher", false},
      {"kestlauncher (1).exe", false},
      {"kestlauncher.ex", false},
      {"kestlauncher.\xD0\xB5xe", false},   // Cyrillic "е"
      {"\xE2\x84\xAA" "estlauncher.exe", false},  // KELVIN SIGN folds to "k" in full Unicode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_canonical_launcher_name(u8path(c.name)), c.canonical) << c.name;
    // The folder in front has no influence: the last part of the path alone is judged.
    EXPECT_EQ(is_canonical_launcher_name(u8path("some folder") / u8path(c.name)), c.canonical) << c.name;
  }
}

// ---- files -------------------------------------------------------------------------

std::string bytes_of(std::size_t size, char fill) { return std::string(size, fill); }

// Gives each test a temporary folder of its own. The process and placement fixtures derive from it
// and keep all their files below root().
class LaunchFiles : public testing::Test {
 protected:
  fs::path root() const { return tmp_.path(); }
  test::TempDir tmp_;
};

// Both missing parents, x and y, are made on the way. The copy is written under a temporary name
// beside the target and then renamed, so a finished copy must leave no .tmp behind.
TEST_F(LaunchFiles, CopyCreatesFoldersAndLeavesNoTemporary) {
  const fs::path source = root() / "KestLauncher (1).exe";
  test::write_file(source, bytes_of(70000, 'a'));
  const fs::path target = root() / "x" / "y" / "kestlauncher.exe";
  ASSERT_TRUE(copy_launcher_to(source, target).ok());
  EXPECT_EQ(test::read_file(target), test::read_file(source));
  EXPECT_FALSE(fs::exists(root() / "x" / "y" / "kestlauncher.exe.tmp"));
}

// The source is filled with 'n' and the old target with 'o', so the content tells which file is in
// place even where the sizes agree.
TEST_F(LaunchFiles, CopyKeepsSameSizeTargetAndReplacesOtherSize) {
  const fs::path source = root() / "setup.exe";
  const fs::path target = root() / "game" / "kestlauncher.exe";
  fs::create_directories(target.parent_path());
  test::write_file(source, bytes_of(1000, 'n'));

  // Same size: counts as present, no content comparison.
  test::write_file(target, bytes_of(1000, 'o'));
  ASSERT_TRUE(copy_launcher_to(source, target).ok());
  EXPECT_EQ(test::read_file(target), bytes_of(1000, 'o'));

  // Another size (the launcher has updated itself): replaced, a stale temporary too.
  test::write_file(target, bytes_of(999, 'o'));
  test::write_file(root() / "game" / "kestlauncher.exe.tmp", "stale");
  ASSERT_TRUE(copy_launcher_to(source, target).ok());
  EXPECT_EQ(test::read_file(target), bytes_of(1000, 'n'));
  EXPECT_FALSE(fs::exists(root() / "game" / "kestlauncher.exe.tmp"));
}

TEST_F(LaunchFiles, CopyErrors) {
  const fs::path source = root() / "setup.exe";
  test::write_file(source, "launcher");

  // The parent folder cannot be created: a file stands in its way.
  test::write_file(root() / "blocked", "file");
  auto blocked = copy_launcher_to(source, root() / "blocked" / "kestlauncher.exe");
  ASSERT_FALSE(blocked.ok());
  // rfind with position 0 can match at the very start and nowhere else, so this is a "starts with"
  // test. What follows the colon is the system's own text and differs between machines.
  EXPECT_EQ(blocked.error().rfind("Не удалось создать " + path_utf8(root() / "blocked") + ": ", 0), 0u)
      << blocked.error();

  // The source cannot be read.
  auto missing = copy_launcher_to(root() / "gone.exe", root() / "a" / "kestlauncher.exe");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Не удалось скопировать лаунчер: ", 0), 0u) << missing.error();
  // A failed copy must clear away its temporary file, or later runs would find the remains in the
  // game folder.
  EXPECT_FALSE(fs::exists(root() / "a" / "kestlauncher.exe.tmp"));

  // The copy cannot be renamed into place: a folder with content holds the name.
  const fs::path target = root() / "b" / "kestlauncher.exe";
  // A rename cannot replace a folder that has something in it, which makes this step fail without
  // any change of access rights.
  fs::create_directories(target / "inside");
  auto renamed = copy_launcher_to(source, target);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().rfind("Не удалось обновить " + path_utf8(target) + ": ", 0), 0u) << renamed.error();
  EXPECT_FALSE(fs::exists(root() / "b" / "kestlauncher.exe.tmp"));
  // The failure must not have cleared the way by deleting what stood there.
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// A game folder, a data folder and the launcher's own path under control.
class HelperPlacement : public LaunchFiles {
 protected:
  void SetUp() override {
    fs::create_directories(game());
    fs::create_directories(local());
  }
  fs::path game() const { return root() / "Rust Game"; }
  fs::path local() const { return root() / "local"; }
  // Everything stays real except the launcher's own path. The lambda takes that path by value,
  // since the returned system is used after the parameter is gone.
  LaunchSystem system_for(const fs::path& launcher) const {
    LaunchSystem s = real_launch_system();
    s.launcher_path = [launcher] { return Result<fs::path>(launcher); };
    return s;
  }
  // The base class, and with it the temporary folder, is built before this member, so root() can
  // already be used here. It keeps the fallback location inside the test's folder.
  test::ScopedEnv local_env_{"LOCALAPPDATA", path_utf8(root() / "local")};
};

// No copy is needed when the launcher already lies in the game folder under the canonical name.
// Neither the letter case of the file nor the trailing separator of the folder may hide that.
TEST_F(HelperPlacement, CanonicalLauncherInGameFolderIsItsOwnHelper) {
  const fs::path self = game() / "KestLauncher.EXE";
  test::write_file(self, bytes_of(100, 'L'));
  // The folder as typed by the player, with a trailing separator.
  auto helper = prepare_launch_helper(u8path(path_utf8(game()) + "/"), system_for(self));
  ASSERT_TRUE(helper.ok()) << helper.error();
  EXPECT_EQ(*helper, self);
  EXPECT_FALSE(fs::exists(game() / "kestlauncher.exe.tmp"));
  EXPECT_TRUE(fs::is_empty(local()));
  // Exactly the one file: no copy was made under any other letter case either.
  EXPECT_EQ(std::distance(fs::directory_iterator(game()), fs::directory_iterator()), 1);
}

// The name alone is not enough here: a launcher with the right name in another folder still has to
// be copied into the game folder.
TEST_F(HelperPlacement, CanonicalNameElsewhereIsCopied) {
  fs::create_directories(root() / "other");
  const fs::path self = root() / "other" / "kestlauncher.exe";
  test::write_file(self, bytes_of(100, 'L'));
  auto helper = prepare_launch_helper(game(), system_for(self));
  ASSERT_TRUE(helper.ok()) << helper.error();
  // Compared with same_path, as the same file's path may be spelled in more than one way.
  EXPECT_TRUE(same_path(*helper, game() / "kestlauncher.exe"));
}

// Also into a game folder whose path is over 260 characters long: the copy's
// temporary keeps its short name there.
TEST_F(HelperPlacement, DownloadedLauncherCopiesItselfOnceAndReusesTheCopy) {
  fs::create_directories(root() / "Downloads");
  const fs::path self = root() / "Downloads" / "kestlauncher (2).exe";
  test::write_file(self, bytes_of(5000, 'L'));
  for (const fs::path& game : {this->game(), test::long_folder(root()) / "Rust"}) {
    SCOPED_TRACE(path_utf8(game));
    fs::create_directories(platform::for_file_calls(game));
    auto first = prepare_launch_helper(game, system_for(self));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(same_path(*first, game / "kestlauncher.exe"));
    EXPECT_EQ(test::read_file(*first), bytes_of(5000, 'L'));
    auto held = platform::list_folder(game);
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(*held, std::vector<fs::path>{game / "kestlauncher.exe"}) << "no temporary left beside it";

    // Mark the copy without changing its size: a later Play keeps it as it is.
    test::write_file(*first, bytes_of(5000, 'M'));
    auto second = prepare_launch_helper(game, system_for(self));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(test::read_file(*second), bytes_of(5000, 'M'));
    EXPECT_TRUE(fs::is_empty(local()));
  }
}

// The folder with content that holds the helper's name makes the first copy fail at its rename.
// The second attempt goes to KestLauncher below LOCALAPPDATA, and its path is what comes back.
TEST_F(HelperPlacement, UnwritableGameFolderFallsBackToLocalAppData) {
  const fs::path self = root() / "setup.exe";
  test::write_file(self, bytes_of(300, 'L'));
  // The game folder's copy cannot be put in place.
  fs::create_directories(game() / "kestlauncher.exe" / "locked");
  auto helper = prepare_launch_helper(game(), system_for(self));
  ASSERT_TRUE(helper.ok()) << helper.error();
  EXPECT_TRUE(same_path(*helper, local() / "KestLauncher" / "kestlauncher.exe"));
  EXPECT_EQ(test::read_file(*helper), bytes_of(300, 'L'));
}

// The first two blocks make the game folder fail in the same way and then break the fallback, each
// differently. The error of the first attempt is dropped, and the player sees the one of the last.
TEST_F(HelperPlacement, FallbackErrorsReportOnlyTheLastLocation) {
  const fs::path self = root() / "setup.exe";
  test::write_file(self, bytes_of(300, 'L'));
  fs::create_directories(game() / "kestlauncher.exe" / "locked");
  {
    // Only LOCALAPPDATA counts here, not APPDATA.
    test::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    test::ScopedEnv roaming("APPDATA", path_utf8(root() / "roaming"));
    auto helper = prepare_launch_helper(game(), system_for(self));
    ASSERT_FALSE(helper.ok());
    EXPECT_EQ(helper.error(), "LOCALAPPDATA не задан");
  }
  {
    test::write_file(root() / "not-a-folder", "x");
    // LOCALAPPDATA names a plain file here, so no KestLauncher folder can be made below it.
    test::ScopedEnv local_file("LOCALAPPDATA", path_utf8(root() / "not-a-folder"));
    auto helper = prepare_launch_helper(game(), system_for(self));
    ASSERT_FALSE(helper.ok());
    EXPECT_EQ(helper.error().rfind("Не удалось создать " + path_utf8(root() / "not-a-folder" / "KestLauncher") + ": ", 0),
              0u)
        << helper.error();
  }
  {
    LaunchSystem s = system_for(self);
    // If the launcher cannot find its own path there is nothing to copy from, and that error is
    // passed on as it is.
    s.launcher_path = [] { return Result<fs::path>(fail("Не удалось найти путь лаунчера: x")); };
    auto helper = prepare_launch_helper(game(), s);
    ASSERT_FALSE(helper.ok());
    EXPECT_EQ(helper.error(), "Не удалось найти путь лаунчера: x");
  }
}

// Also in a game folder whose path is over 260 characters long.
TEST_F(LaunchFiles, UnlockClearsReadOnlyBelowConfigFolders) {
  for (const fs::path& game : {root() / "game", test::long_folder(root()) / "game"}) {
    SCOPED_TRACE(path_utf8(game));
    const fs::path cfg_file = game / "cfg" / "client.cfg";
    const fs::path deep = game / "BepInEx" / "config" / "sub" / "plugin.cfg";
    const fs::path read_only_folder = game / "BepInEx" / "config" / "sub";
    const fs::path outside = game / "BepInEx" / "plugins" / "x.dll";
    const auto read_only = [](const fs::path& f, bool on) {
      fs::permissions(platform::for_file_calls(f), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      on ? fs::perm_options::remove : fs::perm_options::add);
    };
    for (const fs::path& f : {cfg_file, deep, outside}) {
      fs::create_directories(platform::for_file_calls(f.parent_path()));
      test::write_file(f, "x");
      read_only(f, true);
    }
    read_only(read_only_folder, true);
    unlock_user_folders(game);
    auto writable = [](const fs::path& f) {
      return (fs::status(platform::for_file_calls(f)).permissions() & fs::perms::owner_write) != fs::perms::none;
    };
    EXPECT_TRUE(writable(cfg_file));
    EXPECT_TRUE(writable(read_only_folder));
    EXPECT_TRUE(writable(deep));
    EXPECT_FALSE(writable(outside));
    read_only(outside, false);
  }
  unlock_user_folders(root() / "no such game");  // nothing there: nothing happens
}

// ---- processes (the fake client stands in for the game and for a launcher) -------

class LaunchProcesses : public LaunchFiles {
 protected:
  void SetUp() override {
    // Without the built fake client each of these tests would fail further on with a less telling
    // message.
    ASSERT_TRUE(fs::exists(test::fake_client_program())) << path_utf8(test::fake_client_program());
    fs::create_directories(game());
    // The copy bears the game's name, so the program path in the log tells which of several copies
    // has run.
    fs::copy_file(test::fake_client_program(), client());
  }
  // Cyrillic letters and a space in both the path and the settings, so each process test also
  // covers encoding and quoting.
  fs::path game() const { return root() / "Игры" / "KEST RUST"; }
  fs::path client() const { return game() / "RustClient.exe"; }
  // Must name the same file as log_env_ below, which tells the fake client where to write.
  fs::path log() const { return root() / "fake.log"; }
  test::ScopedEnv log_env_{"KEST_FAKE_CLIENT_LOG", path_utf8(tmp_.path() / "fake.log")};
  test::ScopedEnv local_env_{"LOCALAPPDATA", path_utf8(tmp_.path() / "local")};
  // Unset, so that the machine's own data folder cannot play a part in the test.
  test::ScopedEnv roaming_env_{"APPDATA", std::nullopt};
  // The game lock's file (POSIX) lies in the test's folder.
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", path_utf8(tmp_.path())};
};

TEST_F(LaunchProcesses, ClientStartsInGameFolderWithOptionsAndIsWaitedFor) {
  // The 300 ms of sleep give a start that did not wait a chance to show: the log would then still
  // lack its "end" line.
  auto started = start_game_client(game(), client(), "-nolog -sleep-ms=300");
  ASSERT_TRUE(started.ok()) << started.error();
  // Returned only after the client wrote its last line and ended.
  const auto lines = log_lines(log());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "end");
  // One "cwd" line means that the client ran once.
  ASSERT_EQ(log_values(log(), "cwd").size(), 1u);
  EXPECT_TRUE(same_path(u8path(log_values(log(), "cwd")[0]), game())) << log_values(log(), "cwd")[0];
  EXPECT_TRUE(same_path(u8path(log_values(log(), "program")[0]), client()));
#ifdef _WIN32
  // Windows: the client splits the line it was given.
  EXPECT_EQ(log_values(log(), "arg"), (std::vector<std::string>{"-nolog", "-sleep-ms=300"}));
#else
  // Linux: the options arrive as one argument, as typed.
  EXPECT_EQ(log_values(log(), "arg"), (std::vector<std::string>{"-nolog -sleep-ms=300"}));
#endif
}

TEST_F(LaunchProcesses, EmptyOptionsGiveNoArguments) {
  ASSERT_TRUE(start_game_client(game(), client(), "").ok());
  // Empty options must give no argument at all, not one empty argument.
  EXPECT_TRUE(log_values(log(), "arg").empty());
  EXPECT_EQ(log_lines(log()).back(), "end");
}

// The result tells whether the client could be started. How it ended, with code 7 or by a crash,
// is not the launcher's failure.
TEST_F(LaunchProcesses, ClientFailureOrCrashStillCountsAsSuccess) {
  EXPECT_TRUE(start_game_client(game(), client(), "-exit=7").ok());
  EXPECT_TRUE(start_game_client(game(), client(), "-sleep-ms=200 -crash").ok());
  const auto lines = log_lines(log());
  // Both runs add to the same log, so it holds two beginnings.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "begin"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "end"), 1);  // the crash wrote none
}

TEST_F(LaunchProcesses, ClientThatCannotStart) {
  const fs::path missing = game() / "Missing.exe";
  auto started = start_game_client(game(), missing, "");
  ASSERT_FALSE(started.ok());
  // The text ends in the same fixed words on each platform and does not carry the system's own
  // reason.
  EXPECT_EQ(started.error(), "Не удалось запустить " + path_utf8(missing) + ": CreateProcess error");
}

TEST_F(LaunchProcesses, HelperGetsModeAndFolderAndIsNotWaitedFor) {
  // The helper lies outside the game folder, so the check of the working folder below can tell the
  // two apart.
  const fs::path helper = root() / "helper" / "kestlauncher.exe";
  fs::create_directories(helper.parent_path());
  fs::copy_file(test::fake_client_program(), helper);
  // A trailing separator must arrive as typed.
  const fs::path folder = u8path(path_utf8(game()) + (fs::path::preferred_separator == '\\' ? "\\" : "/"));
  ASSERT_TRUE(start_launch_helper(helper, launch_helper_arguments(folder), game()).ok());
  // The start returns at once, so the log may still be missing or half written. Its last line
  // shows that the lines read next are complete.
  ASSERT_TRUE(wait_for_log_line(log(), "end"));
  EXPECT_EQ(log_values(log(), "arg"), (std::vector<std::string>{"--launch-game", "--game-dir", path_utf8(folder)}));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "cwd")[0]), game()));

  auto failed = start_launch_helper(root() / "nothing.exe", launch_helper_arguments(game()), game());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Не удалось запустить helper " + path_utf8(root() / "nothing.exe") + ": CreateProcess error");
}

// ---- Play ---------------------------------------------------------------------------

class Play : public LaunchProcesses {
 protected:
  void SetUp() override {
    // Makes the game folder and the client in it, which the Play tests need; an override does not
    // run the base version by itself.
    LaunchProcesses::SetUp();
    // The player's launcher, saved from the browser under another name.
    fs::create_directories(root() / "Downloads");
    fs::copy_file(test::fake_client_program(), launcher());
    settings_ = default_settings();
    // Matches the name under which the base class copied the fake client.
    settings_.gameExe = "RustClient.exe";
  }
  // The " (1)" keeps this from being a canonical name, so Play has to place a copy before it can
  // start a helper.
  fs::path launcher() const { return root() / "Downloads" / "kestlauncher (1).exe"; }
  LaunchSystem system() const {
    LaunchSystem s = real_launch_system();
    const fs::path self = launcher();
    s.launcher_path = [self] { return Result<fs::path>(self); };
    // The real folder rule, looking only inside this test's folder (not at the
    // machine's profile and drives).
    const DetectionPlaces places{root(), self, root() / "home"};
    // The places are captured by value: the rule runs later, when the local objects of this
    // function are gone.
    s.resolve_game_folder = [places](const LauncherSettings& settings) {
      return resolve_game_folder(settings, places);
    };
    return s;
  }
  // Where the settings end up, given the LOCALAPPDATA set by the base class. Its absence shows
  // that a Play stopped before saving.
  fs::path config() const { return root() / "local" / "KestLauncher" / "config.json"; }
  LauncherSettings settings_;
};

TEST_F(Play, SavesSettingsPlacesHelperAndStartsIt) {
  fs::create_directories(game() / "cfg");
  test::write_file(game() / "cfg" / "keys.cfg", "bind");
  fs::permissions(game() / "cfg" / "keys.cfg", fs::perms::owner_write, fs::perm_options::remove);

  // Folder and options come as typed, with blanks and a tab around them. Both are trimmed before
  // they are stored or used.
  auto played = launch_game_from_window(settings_, "  " + path_utf8(game()) + "\t", "  -nolog  ", system());
  ASSERT_TRUE(played.ok()) << played.error();
  EXPECT_EQ(settings_.launchArgs, "-nolog");
  EXPECT_EQ(settings_.gameDir, path_utf8(game()));
  // Saved before the helper starts: it reads gameExe and launchArgs from the file.
  const LauncherSettings saved = load_settings();
  EXPECT_EQ(saved.launchArgs, "-nolog");
  EXPECT_EQ(saved.gameDir, path_utf8(game()));
  EXPECT_TRUE(fs::exists(config()));
  // The helper is a copy in the game folder, started in the game-launch mode there.
  const fs::path helper = game() / "kestlauncher.exe";
  EXPECT_EQ(fs::file_size(helper), fs::file_size(launcher()));
  ASSERT_TRUE(wait_for_log_line(log(), "end"));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "program")[0]), helper));
  EXPECT_EQ(log_values(log(), "arg"), (std::vector<std::string>{"--launch-game", "--game-dir", path_utf8(game())}));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "cwd")[0]), game()));
  // Play also clears the write protection below cfg, so the game can save its settings there.
  EXPECT_NE(fs::status(game() / "cfg" / "keys.cfg").permissions() & fs::perms::owner_write, fs::perms::none);
}

// A field that is blank after trimming counts as not filled in and leaves the saved folder alone.
// Blank options are different: they are stored as empty.
TEST_F(Play, BlankFolderFieldKeepsSavedFolder) {
  settings_.gameDir = path_utf8(game());
  ASSERT_TRUE(launch_game_from_window(settings_, "   ", "", system()).ok());
  EXPECT_EQ(settings_.gameDir, path_utf8(game()));
  EXPECT_EQ(settings_.launchArgs, "");
  // The helper runs from this test's folder and writes its log there, so the test waits for its
  // end before the folder is removed.
  ASSERT_TRUE(wait_for_log_line(log(), "end"));
}

// The order matters: the client is looked for before the settings are saved, the helper copied or
// anything started, so a wrong name leaves no trace.
TEST_F(Play, MissingClientIsReportedBeforeAnythingIsWritten) {
  settings_.gameExe = "RustClient2.exe";
  auto played = launch_game_from_window(settings_, path_utf8(game()), "-nolog", system());
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error(), "Не найден " + path_utf8(game() / "RustClient2.exe"));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(game() / "kestlauncher.exe"));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Play, UnresolvedFolderGivesItsText) {
  LaunchSystem s = system();
  // Nothing detectable anywhere this time.
  s.resolve_game_folder = [](const LauncherSettings& settings) {
    return resolve_game_folder(settings, DetectionPlaces{});
  };
  auto played = launch_game_from_window(settings_, path_utf8(root() / "nowhere"), "", s);
  ASSERT_FALSE(played.ok());
  // With nothing to detect, the message names the folder the player typed.
  EXPECT_EQ(played.error(), "Папка не найдена: " + path_utf8(root() / "nowhere"));
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(Play, SettingsThatCannotBeSavedStopThePlay) {
  // The settings file's name is held by a folder.
  fs::create_directories(config() / "blocked");
  auto played = launch_game_from_window(settings_, path_utf8(game()), "", system());
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error().rfind("Не удалось сохранить ", 0), 0u) << played.error();
  // Saving comes before placing the helper, so nothing has been copied yet when it fails.
  EXPECT_FALSE(fs::exists(game() / "kestlauncher.exe"));
}

TEST_F(Play, HelperThatCannotStartIsReported) {
  LaunchSystem s = system();
  // The system's reason, "denied" here, does not reach the player; the text expected below has the
  // fixed ending instead.
  s.start_process = [](const platform::ProcessLaunch&) -> Status { return fail("denied"); };
  auto played = launch_game_from_window(settings_, path_utf8(game()), "", s);
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error(),
            "Не удалось запустить helper " + path_utf8(game() / "kestlauncher.exe") + ": CreateProcess error");
}

// ---- the game-launch mode -------------------------------------------------------

class LaunchMode : public Play {
 protected:
  // Puts the settings on disk as Play does, because the helper runs as a process of its own and
  // knows gameExe and launchArgs just from the file.
  void save(const std::string& game_exe, const std::string& args) {
    LauncherSettings s = default_settings();
    s.gameExe = game_exe;
    s.launchArgs = args;
    ASSERT_TRUE(save_settings(s).ok());
  }
  // The message box is replaced by a list of "caption|text" entries, as a real one would stop the
  // test until somebody closed it. The folder search fails by default, so a test that finds its
  // game here got the folder from the arguments.
  LaunchSystem system_as(const fs::path& self) {
    LaunchSystem s = real_launch_system();
    s.launcher_path = [self] { return Result<fs::path>(self); };
    s.show_error = [this](std::string_view caption, std::string_view text) {
      shown_.push_back(std::string(caption) + "|" + std::string(text));
    };
    s.resolve_game_folder = [](const LauncherSettings&) -> Result<GameFolderResolution> {
      return fail("Папка с игрой не найдена. Укажите её в Настройках.");
    };
    return s;
  }
  // Builds and splits a real command line, so the mode gets its arguments as a started process
  // would. The "x" stands in the program's place.
  std::vector<std::string> args_for(const fs::path& folder) {
    return platform::split_command_line("\"x\" " + launch_helper_arguments(folder));
  }
  std::vector<std::string> shown_;
};

TEST_F(LaunchMode, CanonicalHelperStartsClientWithTrimmedOptionsAndWaits) {
  save("RustClient.exe", "  -nolog -sleep-ms=200  ");
  const fs::path helper = game() / "kestlauncher.exe";
  fs::copy_file(test::fake_client_program(), helper);
  // Zero is returned after the client has ended, so the log can be read below without waiting.
  EXPECT_EQ(run_game_launch_mode(args_for(game()), system_as(helper)), std::optional<int>(0));
  EXPECT_EQ(log_lines(log()).back(), "end");
  EXPECT_TRUE(same_path(u8path(log_values(log(), "program")[0]), client()));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "cwd")[0]), game()));
#ifndef _WIN32
  EXPECT_EQ(log_values(log(), "arg"), (std::vector<std::string>{"-nolog -sleep-ms=200"}));
#else
  EXPECT_EQ(log_values(log(), "arg"), (std::vector<std::string>{"-nolog", "-sleep-ms=200"}));
#endif
  EXPECT_TRUE(shown_.empty());
}

// For starting the client the canonical name is enough, in whatever letter case and folder. Asking
// for the game folder too would make the fallback copy place yet another helper instead of
// starting the game.
TEST_F(LaunchMode, CanonicalHelperAnywhereStartsTheClient) {
  // The fallback location: the helper lives in the data folder, not the game folder.
  save("RustClient.exe", "");
  fs::create_directories(root() / "local" / "KestLauncher");
  const fs::path helper = root() / "local" / "KestLauncher" / "KESTLAUNCHER.exe";
  fs::copy_file(test::fake_client_program(), helper);
  EXPECT_EQ(run_game_launch_mode(args_for(game()), system_as(helper)), std::optional<int>(0));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "program")[0]), client()));
}

TEST_F(LaunchMode, ClientCrashStillEndsWithZero) {
  save("RustClient.exe", "-crash");
  const fs::path helper = game() / "kestlauncher.exe";
  fs::copy_file(test::fake_client_program(), helper);
  EXPECT_EQ(run_game_launch_mode(args_for(game()), system_as(helper)), std::optional<int>(0));
  // The log stops after the argument: the crash came before "end", and the mode still gives zero.
  EXPECT_EQ(log_lines(log()).back(), "arg=-crash");
}

// Under another name the launcher does not start the client. It copies itself into the game
// folder, starts that copy with the same mode and folder, and ends with zero.
TEST_F(LaunchMode, OtherNamePlacesAndStartsACanonicalHelper) {
  save("RustClient.exe", "-nolog");
  EXPECT_EQ(run_game_launch_mode(args_for(game()), system_as(launcher())), std::optional<int>(0));
  // This process did not wait: the helper (here the fake program) runs on its own.
  ASSERT_TRUE(wait_for_log_line(log(), "end"));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "program")[0]), game() / "kestlauncher.exe"));
  EXPECT_EQ(log_values(log(), "arg"), (std::vector<std::string>{"--launch-game", "--game-dir", path_utf8(game())}));
}

TEST_F(LaunchMode, GameDirEqualsFormAndCustomClientName) {
  fs::copy_file(test::fake_client_program(), game() / "Game Client.exe");
  save("Game Client.exe", "");
  const fs::path helper = game() / "kestlauncher.exe";
  fs::copy_file(test::fake_client_program(), helper);
  // The folder in one argument with its switch. The spaces in it need no quotes, as this list is
  // already split.
  const std::vector<std::string> args{"x", "--launch-game", "--game-dir=" + path_utf8(game())};
  EXPECT_EQ(run_game_launch_mode(args, system_as(helper)), std::optional<int>(0));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "program")[0]), game() / "Game Client.exe"));
}

// An empty result differs from an error: it tells the caller to go on to the window, where the
// player can name the folder. So there is no message box and nothing has been started.
TEST_F(LaunchMode, NoFolderAnywhereFallsThroughToTheWindow) {
  save("RustClient.exe", "");
  EXPECT_EQ(run_game_launch_mode({"x", "--launch-game"}, system_as(launcher())), std::nullopt);
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(LaunchMode, NoArgumentUsesTheResolvedFolder) {
  save("RustClient.exe", "");
  const fs::path helper = game() / "kestlauncher.exe";
  fs::copy_file(test::fake_client_program(), helper);
  LaunchSystem s = system_as(helper);
  const fs::path folder = game();
  // With no folder on the command line the search decides, so the failing one from system_as is
  // replaced by one that finds the game.
  s.resolve_game_folder = [folder](const LauncherSettings&) -> Result<GameFolderResolution> {
    return GameFolderResolution{folder, folder};
  };
  // The mode is also known under this second spelling.
  EXPECT_EQ(run_game_launch_mode({"x", "/launchgame"}, s), std::optional<int>(0));
  EXPECT_TRUE(same_path(u8path(log_values(log(), "program")[0]), client()));
}

TEST_F(LaunchMode, ErrorsEndWithStatusOneAndAMessageBox) {
  save("Absent.exe", "");
  const fs::path helper = game() / "kestlauncher.exe";
  fs::copy_file(test::fake_client_program(), helper);
  // Capturing begins right before the call and must be ended by GetCapturedStderr, or a later
  // capture in the same process would fail.
  testing::internal::CaptureStderr();
  const auto status = run_game_launch_mode(args_for(game()), system_as(helper));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, std::optional<int>(1));
  const std::string text = "Не найден " + path_utf8(game() / "Absent.exe");
  // The message box shows the same text that goes to standard error, with the caption in front.
  EXPECT_EQ(shown_, (std::vector<std::string>{"KEST RUST|" + text}));
#ifndef _WIN32
  // Standard error is captured through the descriptor here; the Windows build
  // writes to the process's standard handle, which the capture does not see.
  EXPECT_EQ(err, text + "\n");
#endif
  EXPECT_FALSE(fs::exists(log()));

  // The client cannot be created: the text of start_game_client.
  shown_.clear();
  // The client exists this time, so the mode gets past the check for the file and fails in the
  // process start, which is replaced below.
  save("RustClient.exe", "");
  LaunchSystem s = system_as(helper);
  s.run_process = [](const platform::ProcessLaunch&, std::chrono::milliseconds) -> Result<int> { return fail("x"); };
  EXPECT_EQ(run_game_launch_mode(args_for(game()), s), std::optional<int>(1));
  EXPECT_EQ(shown_, (std::vector<std::string>{"KEST RUST|Не удалось запустить " + path_utf8(client()) +
                                              ": CreateProcess error"}));
}

// ---- the game lock of the helper -------------------------------------------------

// The lock as another thread sees it (on Windows the holder's own thread would
// be let in).
platform::GameLockState lock_seen_elsewhere(const fs::path& folder) {
  platform::GameLockState seen = platform::GameLockState::Unknown;
  // Joined at once, so seen has its final value before it is returned and the lambda's references
  // stay valid.
  std::thread([&] { seen = platform::probe_game_lock(game_lock_name(folder)); }).join();
  return seen;
}

TEST_F(LaunchMode, TheHelperHoldsTheGameLockExactlyWhileTheClientRuns) {
  save("RustClient.exe", "-sleep-ms=100");
  const fs::path helper = game() / "kestlauncher.exe";
  fs::copy_file(test::fake_client_program(), helper);
  LaunchSystem s = system_as(helper);
  std::optional<platform::GameLockState> before, after;
  const fs::path folder = game();
  // Wraps the real process start to look at the lock from the inside, just before the client
  // begins and just after it has ended, while the helper is still in its own call.
  s.run_process = [&](const platform::ProcessLaunch& launch, std::chrono::milliseconds idle) {
    before = lock_seen_elsewhere(folder);
    auto ran = platform::run_process(launch, idle);
    after = lock_seen_elsewhere(folder);
    return ran;
  };
  EXPECT_EQ(lock_seen_elsewhere(game()), platform::GameLockState::Free);
  EXPECT_EQ(run_game_launch_mode(args_for(game()), s), std::optional<int>(0));
  EXPECT_EQ(before, platform::GameLockState::Held);
  EXPECT_EQ(after, platform::GameLockState::Held) << "held until the client has ended";
  EXPECT_EQ(log_lines(log()).back(), "end");
  // The helper's lock must go when the mode returns, or the next Play would find the game still
  // running.
  EXPECT_EQ(lock_seen_elsewhere(game()), platform::GameLockState::Free);
}

TEST_F(LaunchMode, TheLockDecidesWhetherTheClientStarts) {
  struct Case {
    const char* name;
    platform::GameLockOutcome outcome;
    std::optional<int> status;
    bool client_started;
    const char* shown;     // the message box's text
    const char* log_line;  // the debug log's
  };
  const std::string folder = path_utf8(game());
  // A lock held by another helper stops the start with status 1 and a message. A lock that cannot
  // be made does not: the player gets the game, and the trouble is noted in the debug log.
  const Case cases[] = {
      {"taken", platform::GameLockOutcome::Taken, 0, true, nullptr, nullptr},
      {"another helper's game runs", platform::GameLockOutcome::HeldElsewhere, 1, false, "Игра уже запущена: ",
       nullptr},
      {"no lock can be made: the game starts all the same", platform::GameLockOutcome::Failed, 0, true, nullptr,
       "game lock failed: "},
  };
  save("RustClient.exe", "");
  const fs::path helper = game() / "kestlauncher.exe";
  fs::copy_file(test::fake_client_program(), helper);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the traces of the case before. Each check below asks whether a file or message
    // exists, and old ones would answer for the new case.
    fs::remove(log());
    fs::remove(root() / "local" / "KestLauncher" / "kest-debug.log");
    shown_.clear();
    std::vector<fs::path> asked;
    LaunchSystem s = system_as(helper);
    s.take_game_lock = [&](const fs::path& f) {
      asked.push_back(f);
      platform::GameLockResult r;
      r.outcome = c.outcome;
      r.error_code = c.outcome == platform::GameLockOutcome::Failed ? 13 : 0;
      return r;
    };
    // Keeps the expected error text out of the test's own output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_game_launch_mode(args_for(game()), s), c.status);
    (void)testing::internal::GetCapturedStderr();
    // The lock is asked for once, and for the game folder given in the arguments.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(same_path(asked[0], game()));
    EXPECT_EQ(fs::exists(log()), c.client_started);
    if (c.shown) {
      EXPECT_EQ(shown_, (std::vector<std::string>{"KEST RUST|" + std::string(c.shown) + folder}));
    } else {
      EXPECT_TRUE(shown_.empty());
    }
    const std::string debug = test::read_file(root() / "local" / "KestLauncher" / "kest-debug.log");
    if (c.log_line) {
      EXPECT_EQ(debug.rfind(c.log_line, 0), 0u) << debug;
    } else {
      // The debug log was deleted before the run, so empty text means that nothing was noted.
      EXPECT_EQ(debug, "");
    }
  }
}

// The lock belongs to the process that waits for the client. If the launcher that places the
// helper took it as well, the helper could find the game already held.
TEST_F(LaunchMode, AHelperThatOnlyPlacesTheCanonicalOneTakesNoLock) {
  save("RustClient.exe", "");
  LaunchSystem s = system_as(launcher());
  int taken = 0;
  s.take_game_lock = [&](const fs::path&) {
    ++taken;
    return platform::GameLockResult{};
  };
  EXPECT_EQ(run_game_launch_mode(args_for(game()), s), std::optional<int>(0));
  // Waits until the placed helper has ended, so that it is not still running when the test's
  // folder goes.
  ASSERT_TRUE(wait_for_log_line(log(), "end"));
  EXPECT_EQ(taken, 0);
}

}  // namespace
}  // namespace kest
