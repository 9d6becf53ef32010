/*
 * Drives startup_self_check over a test launcher install whose executable, T, is missing, damaged
 * or has a staged build beside it. A case puts bytes at T and at the staged path, offers a build
 * on the fake server, then runs check() and compares the outcome, the bytes on disk, the restart
 * log and the server's requests. Files and offers have to be in place before check(), which does
 * the whole repair in one call. Failures are produced by replacing single calls of
 * SelfUpdateSystem or by putting folders where files should go.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/game_paths.h"
#include "core/md5.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "support/fake_client.h"
#include "support/launcher_builds.h"
#include "support/test_support.h"
#include "update/recovery.h"
#include "update/self_update.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// A failed repair: the lead-in names where the build came from, in both
// languages; the detail is the system's own text.
SelfCheckOutcome repair_skipped(const std::string& source, const std::string& detail) {
  return SelfCheckOutcome::skipped("Восстановление лаунчера (" + source + "): " + detail,
                                   "Launcher repair (" + source + "): " + detail);
}
using test::executable_bytes;

// Every case with T in each of test::app_folders(), a long one included.
class Recovery : public testing::TestWithParam<test::AppFolder> {
 protected:
  SelfCheckOutcome check() { return startup_self_check(install_.settings, install_.system()); }
  SelfCheckOutcome check(const SelfUpdateSystem& s) { return startup_self_check(install_.settings, s); }
  fs::path local_copy() const { return install_.data() / "kestlauncher.exe"; }
  int downloads() { return install_.server().count("GET", "/launcher/kestlauncher.exe"); }

  // Writing next to T fails, as in a folder the player may not write to.
  SelfUpdateSystem unwritable_app_folder() {
    // Starts from the install's own system and replaces one call, so a repair that gets bytes next
    // to T by another call, such as a copy, still succeeds.
    SelfUpdateSystem s = install_.system();
    const fs::path app = install_.app();
    s.write_file = [app](const fs::path& file, std::string_view bytes) -> Status {
      // Compares the parent folder as spelt, so a file directly in the app folder is refused while
      // the data folder is really written.
      if (file.parent_path() == app) return fail("access denied");
      return platform::write_file_replacing(file, bytes);
    };
    return s;
  }

  // T's folder may be longer than plain file calls accept on Windows, hence the conversion for
  // paths beside T.
  bool exists(const fs::path& file) const { return fs::exists(platform::for_file_calls(file)); }

  // GoogleTest builds a new fixture for each case and folder, so files, logs and requests do not
  // carry over between cases, but they do add up within one.
  test::LauncherInstall install_{GetParam().folder};
  const std::string damaged_ = executable_bytes(40000, 'd');  // shorter than 64 KiB
  // The three builds differ in length and fill, so HoldsBytes tells which of them ended up at T.
  const std::string staged_build_ = executable_bytes(75000, 's');
  const std::string served_build_ = executable_bytes(85000, 'c');
};

// ---- from the staged file ------------------------------------------------------------

TEST_P(Recovery, PlausibleStagedFileIsInstalledWithoutVersionCheck) {
  // T is long enough to be plausible here, which shows that a staged build is installed even when
  // nothing is wrong with T.
  test::write_file(install_.target(), executable_bytes(70000, 'o'));
  test::write_file(install_.staged(), staged_build_);
  install_.offer("9.9.9", served_build_);  // never asked
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("recovered-from-new"));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), staged_build_));
  EXPECT_FALSE(exists(install_.staged()));
  // The restart names T and not the staged path, which is gone once its file has been moved onto
  // T.
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
  EXPECT_TRUE(install_.server().requests().empty());
}

TEST_P(Recovery, DamagedExecutableWithStagedFile) {
  test::write_file(install_.target(), damaged_);
  test::write_file(install_.staged(), staged_build_);
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("recovered-from-new"));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), staged_build_));
  EXPECT_TRUE(install_.server().requests().empty());
}

TEST_P(Recovery, StagedInstallFailureIsPrefixed) {
  test::write_file(install_.target(), executable_bytes(70000, 'o'));
  test::write_file(install_.staged(), staged_build_);
  SelfUpdateSystem s = install_.system();
  // Keeps the original call, since the replacement below would otherwise call itself.
  auto real = s.rename;
  const fs::path staged = install_.staged();
  s.rename = [real, staged](const fs::path& from, const fs::path& to) -> Status {
    // Refuses just the move of the staged file; moving T aside or back still works, so the last
    // check of this case requires the old build to be at T afterwards.
    if (from == staged) return fail("sharing violation");
    return real(from, to);
  };
  EXPECT_EQ(check(s), repair_skipped(".new", "rename new: sharing violation"));
  EXPECT_TRUE(install_.log.restarts.empty());
  EXPECT_TRUE(test::HoldsBytes(install_.target(), executable_bytes(70000, 'o')));
}

// ---- from the content server ---------------------------------------------------------

TEST_P(Recovery, DamagedExecutableDownloadsEvenAnOlderBuild) {
  test::write_file(install_.target(), damaged_);
  // The digest matches the served bytes, leaving the low version as the one thing that could speak
  // against this build.
  install_.offer("1.0.0", served_build_, "kestlauncher.exe", *md5_bytes(served_build_));
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("recovered-from-cdn"));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), served_build_));
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
  EXPECT_FALSE(exists(install_.staged()));
  EXPECT_FALSE(fs::exists(local_copy()));
}

TEST_P(Recovery, MissingExecutableIsDamagedToo) {
  // Nothing at T at all (metadata unreadable): the same repair.
  install_.offer("1.2.5", served_build_);
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("recovered-from-cdn"));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), served_build_));
}

TEST_P(Recovery, ImplausibleStagedFileDoesNotCount) {
  test::write_file(install_.target(), damaged_);
  // 15 bytes, far below 64 KiB, so the staged file is passed over and the server is asked.
  test::write_file(install_.staged(), "half a download");
  install_.offer("1.2.6", served_build_);
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("recovered-from-cdn"));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), served_build_));
}

TEST_P(Recovery, ServerReasonsArePrefixed) {
  test::write_file(install_.target(), damaged_);
  // One byte short of 64 KiB (65536), with a matching md5 in the table below, so the length alone
  // gets it refused.
  const std::string short_body = executable_bytes(65535, 'c');
  struct Case {
    std::string config;  // empty: offer `body` with `md5`
    std::string body;
    std::optional<std::string> md5;
    std::string reason;
  };
  // The third row is long enough and carries no md5, but is a plain run of one letter and not an
  // executable. The fourth adds a space to the right digest: the comparison is exact, without
  // trimming.
  const std::vector<Case> cases{
      {"{\"clearBeforeUpdate\":[]}", "", std::nullopt, "config: нет секции launcher"},
      {"", short_body, *md5_bytes(short_body), "Ошибка восстановления лаунчера: файл повреждён"},
      {"", std::string(85000, 'c'), std::nullopt, "Ошибка восстановления лаунчера: файл повреждён"},
      {"", served_build_, *md5_bytes(served_build_) + " ", "Ошибка восстановления лаунчера: md5 не совпал"},
  };
  for (const Case& c : cases) {
    if (c.config.empty())
      install_.offer("1.2.6", c.body, "kestlauncher.exe", c.md5);
    else
      install_.server().set_config(c.config);
    EXPECT_EQ(check(), repair_skipped("CDN", c.reason));
    // T has to stay damaged after each refusal, or the next row would have nothing to repair and
    // would not reach the server.
    EXPECT_TRUE(test::HoldsBytes(install_.target(), damaged_));
    EXPECT_FALSE(fs::exists(local_copy()));
  }

  install_.server().set_config("not json");
  auto outcome = check();
  // The parser's own wording follows the prefix; rfind from position 0 only tests how the text
  // starts.
  EXPECT_EQ(outcome.text.rfind("Восстановление лаунчера (CDN): config json: ", 0), 0u) << outcome.text;

  install_.server().set_config("{\"launcher\":{\"version\":\"1\",\"file\":\"gone.exe\"}}");
  EXPECT_EQ(check(), repair_skipped("CDN", "Ошибка восстановления лаунчера: HTTP 404 Not Found"));
  // The log is not cleared in between, so 7 is the total over all six checks of this case.
  EXPECT_EQ(install_.log.sleeps.size(), 7u);
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_P(Recovery, UnwritableFolderGoesThroughTheLocalCopy) {
  test::write_file(install_.target(), damaged_);
  install_.offer("1.2.6", served_build_);
  EXPECT_EQ(check(unwritable_app_folder()), SelfCheckOutcome::restarted("recovered-from-cdn"));
  // The local copy was written, copied next to T and installed from there.
  EXPECT_TRUE(test::HoldsBytes(local_copy(), served_build_));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), served_build_));
  // The local copy is a stopover here: the program started is still T.
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{install_.target()});
}

TEST_P(Recovery, UnreplaceableExecutableRunsFromTheLocalCopyAndRepeatsNextTime) {
  test::write_file(install_.target(), damaged_);
  install_.offer("1.2.6", served_build_);
  // Nothing can be placed next to T and T cannot be moved: a folder with content
  // holds the staged file's name.
  fs::create_directories(platform::for_file_calls(install_.staged() / "held"));
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("recovered-from-cdn"));
  // The outcome reads the same as for a repaired T; the restart path is what shows that the local
  // copy was started instead.
  EXPECT_EQ(install_.log.restarts, std::vector<fs::path>{local_copy()});
  EXPECT_TRUE(test::HoldsBytes(local_copy(), served_build_));
  EXPECT_TRUE(test::HoldsBytes(install_.target(), damaged_));
  // The player's shortcut names T: the next start repairs again.
  EXPECT_EQ(check(), SelfCheckOutcome::restarted("recovered-from-cdn"));
  // The copy left by the first check does not spare the second one its download.
  EXPECT_EQ(downloads(), 2);
  EXPECT_EQ(install_.log.restarts.size(), 2u);
}

TEST_P(Recovery, LocalCopyDamagedOnDiskIsDeleted) {
  test::write_file(install_.target(), damaged_);
  install_.offer("1.2.6", served_build_);
  SelfUpdateSystem s = unwritable_app_folder();
  // Wraps the already replaced call: writes beside T still fail, while others store 100 of the
  // 85000 bytes and report success. The damage can therefore be noticed only by checking the file
  // after the write.
  auto write = s.write_file;
  s.write_file = [write](const fs::path& file, std::string_view bytes) {
    return write(file, bytes.substr(0, 100));
  };
  EXPECT_EQ(check(s), repair_skipped("CDN", "Ошибка восстановления лаунчера: запись в AppData повреждена"));
  EXPECT_FALSE(fs::exists(local_copy()));
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_P(Recovery, LocalCopyWithoutDataFolder) {
  test::write_file(install_.target(), damaged_);
  install_.offer("1.2.6", served_build_);
  // The failing write beside T is what sends the repair to the data folder at all.
  SelfUpdateSystem s = unwritable_app_folder();
  {
    // A file stands where the data folder would be created.
    test::write_file(install_.root() / "not-a-folder", "x");
    // Set for this block only, so the second half runs with the former value back in place.
    test::ScopedEnv local("LOCALAPPDATA", path_utf8(install_.root() / "not-a-folder"));
    auto outcome = check(s);
    const std::string prefix = "Восстановление лаунчера (CDN): Не удалось создать " +
                               path_utf8(install_.root() / "not-a-folder" / "KestLauncher") + ": ";
    EXPECT_EQ(outcome.text.rfind(prefix, 0), 0u) << outcome.text;
  }
  // Here the lookup itself fails, before any folder is created, and its message is passed on
  // unchanged behind the prefix.
  s.data_folder = [] { return Result<fs::path>(fail("Не удалось найти AppData")); };
  EXPECT_EQ(check(s), repair_skipped("CDN", "Не удалось найти AppData"));
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_P(Recovery, LocalCopyThatCannotBeWritten) {
  test::write_file(install_.target(), damaged_);
  install_.offer("1.2.6", served_build_);
  // A folder with content under the copy's name cannot be replaced by a file.
  fs::create_directories(local_copy() / "held");
  auto outcome = check(unwritable_app_folder());
  EXPECT_EQ(outcome.kind, SelfCheckOutcome::Kind::Skipped);
  EXPECT_EQ(outcome.text.rfind("Восстановление лаунчера (CDN): ", 0), 0u) << outcome.text;
  // The system's wording varies, so the case asks only that some detail follows the prefix.
  EXPECT_GT(outcome.text.size(), std::string("Восстановление лаунчера (CDN): ").size());
  EXPECT_TRUE(install_.log.restarts.empty());
}

TEST_P(Recovery, RepairedExecutableReallyStarts) {
#ifdef _WIN32
  // The files are what this launcher makes work at any length; a program is
  // another matter: CreateProcessW does not start one from a path of 260
  // characters or more (Wine: "file not found"), whatever form it is named in.
  if (install_.target().native().size() >= 260) GTEST_SKIP() << "no program starts from a path this long";
#endif
  // A real program as the served build: the restart runs it from T.
  test::write_file(install_.target(), damaged_);
  const std::string program = *platform::read_file(test::fake_client_program());
  install_.offer("1.2.6", program, "kestlauncher.exe", *md5_bytes(program));
  SelfUpdateSystem s = install_.system();
  // The real restart takes the place of the recorded one, so the proof is the log file the started
  // program writes.
  s.restart = restart_launcher;
  const fs::path log = install_.root() / "started.log";
  // Must be set before check(), because the new process takes its environment when it is created.
  test::ScopedEnv log_env("KEST_FAKE_CLIENT_LOG", path_utf8(log));
  EXPECT_EQ(check(s), SelfCheckOutcome::restarted("recovered-from-cdn"));
  // The program runs on its own after check() returns; waiting for its last line keeps the reads
  // below from seeing half a log, and ASSERT stops the case before [0] is taken from an empty
  // list.
  ASSERT_TRUE(test::wait_for_log_line(log, "end"));
  EXPECT_TRUE(same_path(u8path(test::log_values(log, "program")[0]), install_.target()));
  EXPECT_TRUE(test::log_values(log, "arg").empty());
}

// Each case above runs once per folder, with app_folder_name giving the suffix that tells the runs
// apart.
INSTANTIATE_TEST_SUITE_P(Folders, Recovery, testing::ValuesIn(test::app_folders()), test::app_folder_name);

}  // namespace
}  // namespace kest
