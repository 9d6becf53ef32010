// Long paths: the check that every file of a release fits the file system's
// limits before anything is downloaded, short names for temporaries whatever
// the file's, and (Windows) the "\\?\" form the file calls take long paths in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "cdn/download.h"
#include "common/channel.h"
#include "core/digest_record.h"
#include "core/game_folder.h"
#include "core/md5.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "support/content_server.h"
#include "support/test_support.h"
#include "update/preflight.h"
#include "update/update_run.h"
#ifdef _WIN32
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/open_folder.h"
#include "platform/output_file.h"
#include "platform/win32/long_path.h"
#endif

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// `times` counts whole pieces, not bytes or UTF-16 units: repeat(kAstral, 10) is 40 bytes and 20
// units.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kCyrillic = "я";     // two bytes, one UTF-16 unit
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600: four bytes, two units

// The repeated strings separate three ways of counting: ten Cyrillic letters are 20 bytes but 10
// units, and ten astral characters are 10 code points but 20 units.
TEST(PathLengths, Utf16Units) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("abc"), 3u);
  EXPECT_EQ(utf16_units(repeat(kCyrillic, 10)), 10u);
  EXPECT_EQ(utf16_units(repeat(kAstral, 10)), 20u);
  // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb" would
  // be read as one escape.
  EXPECT_EQ(utf16_units("a\xFF" "b"), 3u);  // a malformed byte counts as one
}

struct LengthCase {
  const char* what;
  std::string path;
  bool fits;
  // Left empty in rows that fit, where it is not read.
  std::string counted;  // the count the error names
};

TEST(PathLengths, EveryNameAndTheWholePathFit) {
  const fs::path game = u8path("C:/Games/Rust");  // "\\?\C:\Games\Rust": 17 units
  const std::size_t folder = 4 + 13;
  // The name that brings the whole path to `total` units.
  const auto to_total = [&](std::size_t total) {
    std::string path;
    // The 1 is the separator between the game folder and the path. For 32767 this leaves 32749
    // units: 162 directories of 200 letters with their separators, then a name of 187.
    std::size_t left = total - folder - 1;
    while (left > 0) {
      // Pieces of 200 stay under the 255 limit for a single name, so only the total length can
      // make these paths fail.
      const std::size_t n = std::min<std::size_t>(left, 200);
      path += std::string(n, 'd');
      left -= n;
      if (left > 0) {
        path += '/';
        --left;
      }
    }
    // A name may not end the path in a separator.
    if (path.back() == '/') path.back() = 'e';
    return path;
  };
  // Rows stand in pairs on either side of a limit. The 256-unit name is a directory with "/b"
  // after it, so a check of the last name alone would miss it. The 255 Cyrillic letters are 510
  // bytes and still fit, which rules out a limit in bytes.
  const LengthCase cases[] = {
      {"short", "RustClient_Data/readme.txt", true, ""},
      {"a 255-unit name", "a/" + std::string(255, 'n'), true, ""},
      {"a 256-unit name", "a/" + std::string(256, 'n') + "/b", false, "256"},
      {"255 Cyrillic letters", repeat(kCyrillic, 255), true, ""},
      {"128 astral characters", repeat(kAstral, 128), false, "256"},
      {"127 astral characters and one letter", repeat(kAstral, 127) + "x", true, ""},
      {"32767 units in all", to_total(32767), true, ""},
      {"32768 units in all", to_total(32768), false, "32768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = check_path_lengths(game, {ManifestEntry{c.path, std::string(32, '0')}});
    EXPECT_EQ(st.ok(), c.fits) << (st ? "" : st.error());
    // The error is read only when there is one. A wrong outcome has already been reported above,
    // and the remaining rows still run.
    if (!c.fits && !st.ok()) {
      // The opening bracket pins the start of the number, so a longer number that merely ends in
      // the same digits does not match.
      EXPECT_NE(st.error().find("(" + c.counted + " символов UTF-16"), std::string::npos) << st.error();
      EXPECT_NE(st.error().find("(" + c.counted + " UTF-16 characters"), std::string::npos) << st.error();
      // The error shows the path joined to the game folder, without the "\\?\" that the count
      // includes. Only the release's part gets the platform's separators.
      const std::string shown = path_utf8(game / u8path(c.path).make_preferred());
      EXPECT_NE(st.error().find(shown), std::string::npos) << st.error();
    }
  }
}

// The offender sits between an entry that fits and a longer offender, so neither the first entry
// nor the longest name would pass for it. The message quotes the 300-letter name alone, without
// "dir/".
TEST(PathLengths, FirstEntryThatDoesNotFitIsNamed) {
  const std::string first = std::string(300, 'x');
  auto st = check_path_lengths(u8path("/games/rust"), {ManifestEntry{"ok.txt", std::string(32, '0')},
                                                       ManifestEntry{"dir/" + first, std::string(32, '0')},
                                                       ManifestEntry{std::string(400, 'y'), std::string(32, '0')}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Слишком длинное имя «" + first + "» (300 символов UTF-16, допустимо 255)"))
      << st.error();
}

// The limit is reached at 248 units for folder, separator and entry together, with no prefix
// counted. The 233 Cyrillic letters are 466 bytes and stay below it, while 117 astral characters
// reach it only when counted as two units each.
TEST(PathLengths, ShortPathLimit) {
  const fs::path game = u8path("C:/Games/Rust");  // 13 units
  const struct {
    std::string path;
    bool reaches;
  } cases[] = {
      {"readme.txt", false},
      {std::string(233, 'a'), false},  // 13 + 1 + 233 = 247
      {std::string(234, 'a'), true},   // 248
      {"a/" + std::string(232, 'b'), true},
      {repeat(kAstral, 117), true},  // 234 units in 468 bytes
      {repeat(kCyrillic, 233), false},
  };
  for (const auto& c : cases) {
    // The short "x" comes first, so the answer has to depend on the later entry too.
    EXPECT_EQ(reaches_short_path_limit(game, {ManifestEntry{"x", ""}, ManifestEntry{c.path, ""}}), c.reaches)
        << c.path.size() << " bytes";
  }
}

class LongNames : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};

  // An update run of `game` against the server; its records.
  static std::vector<RunProgress> run(const test::ContentServer& server, const fs::path& game) {
    UpdateSystem env;
    env.build_client = [](std::string_view version) { return build_content_client(version); };
    env.bases = [&](const LauncherSettings&) { return std::vector<std::string>{server.base_url()}; };
    env.is_elevated = [] { return false; };
    env.is_update_helper = [] { return false; };
    env.probe_writable = [](const fs::path&) { return true; };
    env.run_elevated_update = [](const fs::path&, std::optional<std::uint64_t>) -> Result<std::uint32_t> {
      return fail("no elevation expected");
    };
    env.available_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(ONE_GIB * 100); };
    auto [tx, rx] = make_channel<RunProgress>();
    run_update(std::move(tx), game, LauncherSettings{}, env);
    std::vector<RunProgress> records;
    while (auto r = rx.recv()) records.push_back(*r);
    return records;
  }
};

struct TempNameCase {
  std::string name;
  std::string kept;
};

// At most 40 UTF-16 units of the name are kept. With 39 letters before it an astral character
// would end at unit 41 and is dropped; with 38 it ends at unit 40 and stays. The extension gets no
// special treatment, so the long ".dll" name loses it.
TEST_F(LongNames, TemporariesKeepShortNames) {
  const TempNameCase cases[] = {
      {"RustClient.exe", "RustClient.exe"},
      {std::string(250, 'L') + ".dll", std::string(40, 'L')},
      {repeat(kCyrillic, 60), repeat(kCyrillic, 40)},
      // An astral character that would take the 40th and 41st units stays out whole.
      {std::string(39, 'a') + kAstral + "tail", std::string(39, 'a')},
      {std::string(38, 'a') + kAstral + "tail", std::string(38, 'a') + kAstral},
  };
  for (const auto& c : cases) {
    auto temp = temp_download_path(tmp.path() / "game" / u8path(c.name));
    ASSERT_TRUE(temp.ok()) << temp.error();
    const std::string name = path_utf8(temp->filename());
    // The "_" straight after the kept part proves that nothing more of the name got through.
    EXPECT_TRUE(name.starts_with(c.kept + "_")) << name;
    // Sizes here are in bytes: the Cyrillic row gives 80 + 1 + 32 + 9 = 122.
    EXPECT_EQ(name.size(), c.kept.size() + 1 + 32 + 9) << name;  // "_", the UUID, ".kestpart"
    EXPECT_TRUE(name.ends_with(".kestpart")) << name;
  }
}

// A game folder the player names may have a long path: it is made, then found
// and taken as it is.
TEST_F(LongNames, LongGameFolderIsMadeAndFound) {
  TempDir root;
  // Length comes from many 50-letter directories, so the path passes 300 bytes while each added
  // name stays far below 255.
  fs::path game = fs::absolute(root.path());
  while (path_utf8(game).size() < 300) game /= std::string(50, 'g');
  game /= "RustClient";
  auto prepared = prepare_named_game_folder(game);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(*prepared, NamedFolder::Created);
  // The same call again must report the folder as existing, which depends on the first call having
  // made it.
  auto again = prepare_named_game_folder(game);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, NamedFolder::Existing);
  LauncherSettings settings;
  // The path goes through UTF-8 text in the settings and must come back equal to the original.
  settings.gameDir = path_utf8(game);
  auto resolved = resolve_game_folder(settings, DetectionPlaces{});
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved->folder, game);
}

// A release with a name the file system cannot hold ends the run before any
// download: the error names the path and its length, the server is asked for
// no file and the game folder stays as it was.
TEST_F(LongNames, TooLongNameEndsTheRunBeforeAnyDownload) {
  TempDir served, root;
  const fs::path game = root.path() / "Rust";
  fs::create_directories(game);
  test::write_file(game / "mine.txt", "player");
  test::ContentServer server(served.path());
  const std::string too_long = std::string(256, 'z') + ".dll";
  server.set_manifest("{\"a.txt\":\"" + std::string(32, '1') + "\",\"plugins/" + too_long + "\":\"" +
                      std::string(32, '2') + "\"}");
  const std::vector<RunProgress> records = run(server, game);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(records.back().error.has_value());
  const std::string& error = *records.back().error;
  EXPECT_NE(error.find("Слишком длинное имя «" + too_long + "» (260 символов UTF-16"), std::string::npos) << error;
  EXPECT_NE(error.find(path_utf8(game / "plugins" / too_long)), std::string::npos) << error;
  EXPECT_NE(error.find("Name too long (260 UTF-16 characters, at most 255)"), std::string::npos) << error;
  for (const auto& request : server.requests()) EXPECT_FALSE(request.path.starts_with("/files/")) << request.path;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(game)) files.push_back(path_utf8(e.path().filename()));
  EXPECT_EQ(files, std::vector<std::string>{"mine.txt"});
}

// What a folder holds, listed and removed where its path is over 300
// characters long (the runtime's own listing gives the working folder's there
// on Windows); a link below is removed, never what it names.
TEST(LongFolders, ListedAndRemovedAtAnyLength) {
  TempDir root, outside;
  const fs::path top = root.path() / "Папка с играми 1 — KEST RUST";
  const fs::path deep = test::long_folder(root.path());
  ASSERT_GE(deep.native().size(), 300u);
  std::error_code ec;
  fs::create_directories(platform::for_file_calls(deep / "папка внутри"), ec);
  ASSERT_FALSE(ec) << ec.message();
  test::write_file(deep / "файл 1.txt", "1");
  test::write_file(deep / "папка внутри" / "файл 2.txt", "2");
  test::write_file(outside.path() / "kept.txt", "not below the folder");
#ifndef _WIN32
  fs::create_directory_symlink(outside.path(), deep / "ссылка");
#endif

  auto held = platform::list_folder(deep);
  ASSERT_TRUE(held.ok()) << held.error();
  std::vector<fs::path> expected{deep / "папка внутри", deep / "файл 1.txt"};
#ifndef _WIN32
  expected.push_back(deep / "ссылка");
#endif
  std::sort(held->begin(), held->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*held, expected);
  auto first = platform::list_folder(deep, 1);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 1u);
  auto none = platform::list_folder(deep, 0);
  EXPECT_TRUE(none.ok() && none->empty());
  EXPECT_FALSE(platform::list_folder(deep / "папка внутри" / "файл 2.txt").ok()) << "a file is no folder";
  EXPECT_FALSE(platform::list_folder(deep / "нет такой").ok());

  ASSERT_TRUE(platform::remove_tree(top).ok());
  EXPECT_FALSE(fs::exists(platform::for_file_calls(top)));
  EXPECT_TRUE(fs::exists(outside.path() / "kept.txt"));
  EXPECT_TRUE(platform::remove_tree(top).ok()) << "nothing there is no failure";
}

// An update run in a game folder whose path is over 300 characters long, with
// Cyrillic letters and spaces: the player's configuration is unlocked, a listed
// folder is cleared, a stray plugin and a killed run's staged copy go, the new
// files are placed; an error names its path in the player's form.
TEST_F(LongNames, ARunInALongGameFolderClearsSweepsAndUnlocks) {
  TempDir served, root;
  const fs::path game = test::long_folder(root.path()) / "RustClient";
  const auto put = [&](const std::string& rel, const std::string& bytes) {
    const fs::path file = game / u8path(rel);
    fs::create_directories(platform::for_file_calls(file.parent_path()));
    test::write_file(file, bytes);
  };
  const auto there = [&](const std::string& rel) { return fs::exists(platform::for_file_calls(game / u8path(rel))); };
  const auto writable = [&](const std::string& rel) {
    const auto perms = fs::status(platform::for_file_calls(game / u8path(rel))).permissions();
    return (perms & fs::perms::owner_write) != fs::perms::none;
  };
  test::write_file(served.path() / "RustClient.exe", "client 2");
  fs::create_directories(served.path() / "BepInEx" / "plugins");
  test::write_file(served.path() / "BepInEx" / "plugins" / "Kest.dll", "kest 2");
  test::ContentServer server(served.path());
  server.set_manifest("{\"RustClient.exe\":\"" + *md5_bytes("client 2") + "\",\"BepInEx/plugins/Kest.dll\":\"" +
                      *md5_bytes("kest 2") + "\"}");
  server.set_config(R"({"clearBeforeUpdate": ["BepInEx/cache"]})");
  put("RustClient.exe", "client 1");
  put("BepInEx/plugins/Kest.dll", "kest 1");
  put("BepInEx/plugins/Stray.dll", "stray");
  put("BepInEx/plugins/notes.txt", "the player's");
  const std::string staged = "0123456789abcdef0123456789abcdef.kestmove";
  put("BepInEx/plugins/" + staged, "a killed run's");
  fs::last_write_time(platform::for_file_calls(game / "BepInEx" / "plugins" / staged),
                      fs::file_time_type::clock::now() - std::chrono::hours(3));
  put("BepInEx/cache/old/a.dat", "cached");
  put("cfg/keys.cfg", "keys");
  put("BepInEx/config/sub/plugin.cfg", "settings");
  for (const char* rel : {"cfg/keys.cfg", "BepInEx/config/sub/plugin.cfg"})
    fs::permissions(platform::for_file_calls(game / u8path(rel)), fs::perms::owner_write | fs::perms::group_write |
                    fs::perms::others_write, fs::perm_options::remove);
  ASSERT_GT(game.native().size(), 300u);

  const auto records = run(server, game);
  ASSERT_FALSE(records.empty());
  ASSERT_FALSE(records.back().error) << *records.back().error;
  EXPECT_EQ(test::read_file(game / "RustClient.exe"), "client 2");
  EXPECT_EQ(test::read_file(game / "BepInEx" / "plugins" / "Kest.dll"), "kest 2");
  EXPECT_FALSE(there("BepInEx/plugins/Stray.dll"));
  EXPECT_FALSE(there("BepInEx/plugins/" + staged));
  EXPECT_TRUE(there("BepInEx/plugins/notes.txt"));
  EXPECT_TRUE(there("BepInEx/cache"));
  EXPECT_FALSE(there("BepInEx/cache/old"));
  EXPECT_TRUE(writable("cfg/keys.cfg"));
  EXPECT_TRUE(writable("BepInEx/config/sub/plugin.cfg"));
  EXPECT_EQ(test::read_file(game / "cfg" / "keys.cfg"), "keys");

  // A listed "folder" that is a file: the run ends naming it as the player does.
  ASSERT_TRUE(platform::remove_tree(game / "BepInEx" / "cache").ok());
  put("BepInEx/cache", "a file");
  test::write_file(served.path() / "RustClient.exe", "client 3");
  server.set_manifest("{\"RustClient.exe\":\"" + *md5_bytes("client 3") + "\"}");
  const auto failed = run(server, game);
  ASSERT_FALSE(failed.empty());
  ASSERT_TRUE(failed.back().error);
  const std::string& error = *failed.back().error;
  EXPECT_TRUE(error.starts_with("Не удалось открыть " + path_utf8(game / "BepInEx" / "cache") + ": ")) << error;
  EXPECT_EQ(error.find("\\\\?\\"), std::string::npos) << error;
  EXPECT_EQ(test::read_file(game / "RustClient.exe"), "client 2");
}

#ifdef _WIN32

struct LongFormCase {
  std::wstring path;
  std::wstring form;
};

// Windows does not normalise a path that starts with "\\?\", so slashes, "." and ".." have to be
// resolved before the prefix goes on. Short and relative paths come back unchanged, and an
// existing prefix is not doubled.
TEST(LongForm, LongAbsolutePathsTakeThePrefix) {
  const std::wstring deep(300, L'd');
  const LongFormCase cases[] = {
      {L"C:\\short\\file.txt", L"C:\\short\\file.txt"},
      {L"C:\\" + deep, L"\\\\?\\C:\\" + deep},
      {L"C:/a/./b/../" + deep, L"\\\\?\\C:\\a\\" + deep},
      {L"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
      {L"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + deep},
      {L"relative\\" + deep, L"relative\\" + deep},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win32::long_form(fs::path(c.path)), c.form);
}

// Unlike long_form, long_path adds the prefix whatever the length: the 13-unit "C:\Games\Rust"
// gets it too.
TEST(LongForm, LongPathOfAGameFolder) {
  const LongFormCase cases[] = {
      {L"C:\\Games\\Rust", L"\\\\?\\C:\\Games\\Rust"},
      {L"C:/Games/./x/../Rust", L"\\\\?\\C:\\Games\\Rust"},
      {L"\\\\server\\share\\Rust", L"\\\\?\\UNC\\server\\share\\Rust"},
      {L"\\\\?\\D:\\Rust", L"\\\\?\\D:\\Rust"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::long_path(fs::path(c.path)).native(), c.form);
  // A relative path is made absolute first.
  const std::wstring relative = platform::long_path(fs::path(L"Rust")).native();
  EXPECT_TRUE(relative.starts_with(L"\\\\?\\")) << fs::path(relative).string();
  EXPECT_TRUE(relative.ends_with(L"\\Rust")) << fs::path(relative).string();
}

TEST(LongForm, UsualFormIsThePlayersForm) {
  const std::wstring deep(300, L'd');
  const LongFormCase cases[] = {
      {L"\\\\?\\C:\\" + deep, L"C:\\" + deep},
      {L"\\\\?\\UNC\\server\\share\\Rust", L"\\\\server\\share\\Rust"},
      {L"C:\\Games\\Rust", L"C:\\Games\\Rust"},
      {L"\\\\server\\share\\Rust", L"\\\\server\\share\\Rust"},
      {L"relative\\Rust", L"relative\\Rust"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::usual_form(fs::path(c.path)).native(), c.form);
  // And back from long_path, for an absolute path.
  for (const auto& c : std::span(cases).first(4))
    EXPECT_EQ(platform::usual_form(platform::long_path(fs::path(c.form))).native(), c.form);
  EXPECT_EQ(platform::shown_path(fs::path(L"\\\\?\\D:\\Игры")), "D:\\Игры");
}

// A run at a long path works in the "\\?\" form of the game folder; the
// digests it remembers are those Verify files and the next start find.
TEST(LongForm, OneDigestRecordWhicheverFormTheFolderComesIn) {
  const fs::path data = u8path("C:/Users/player/AppData/Local/KestLauncher");
  const fs::path game = u8path("D:\\Игры\\KEST RUST");
  EXPECT_EQ(digest_record_path(data, platform::long_path(game)), digest_record_path(data, game));
}

// Written, read and moved where the path is over 300 units long.
TEST(LongForm, FileCallsTakeLongPaths) {
  TempDir dir;
  fs::path deep = fs::absolute(dir.path());
  while (deep.native().size() < 300) deep /= std::wstring(60, L'p');
  std::error_code ec;
  fs::create_directories(platform::win32::long_form(deep), ec);
  ASSERT_FALSE(ec) << ec.message();
  const fs::path file = deep / "file.bin";
  ASSERT_GT(file.native().size(), 300u);
  ASSERT_TRUE(platform::write_file_replacing(file, "long").ok());
  auto read = platform::read_file(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "long");
  ASSERT_TRUE(platform::move_file(file, deep / "moved.bin").ok());
  auto moved = platform::read_file(deep / "moved.bin");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, "long");

  // Staged as the elevated run stages every file: a new file in the opened
  // folder, never one that is there.
  {
    auto folder = platform::OpenFolder::open(deep);
    ASSERT_TRUE(folder.ok()) << folder.error();
    {
      auto staged = folder->create_file("staged.kestmove");
      ASSERT_TRUE(staged.ok()) << staged.error();
      ASSERT_TRUE(staged->write_all("staged", 6).ok());
      ASSERT_TRUE(staged->sync().ok());
    }
    EXPECT_FALSE(folder->create_file("staged.kestmove").ok());
  }
  auto staged = platform::read_file(deep / "staged.kestmove");
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, "staged");

  // Its volume and free space are asked at that length too.
  EXPECT_TRUE(platform::available_disk_bytes(deep).has_value());
  EXPECT_TRUE(platform::same_volume(deep / "moved.bin", dir.path()));
}

#endif

}  // namespace
}  // namespace kest
