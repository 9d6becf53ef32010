/*
 * Checks the way from manifest JSON to a path inside the game folder. read_manifest flattens the
 * JSON into path and digest entries, read_manifest_files then drops local-only paths and settles
 * names that Windows would open as one file, and join_game_path turns a key into a full path.
 * check_manifest_path decides which keys are acceptable, and both the reader and the joiner are
 * held to its verdicts and messages. Error texts are mostly compared in full, so their wording is
 * part of what callers get. Only the test on name resolution creates files; the rest work on text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/game_paths.h"
#include "core/manifest.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Drops the digests but keeps order and repeats, so tests about walk order or duplicates compare
// names alone.
std::vector<std::string> paths_of(const std::vector<ManifestEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// An EXPECT cannot stop the caller, so a failed read is reported here with its error text and the
// test goes on with an empty list instead of touching a value that does not exist. A case that
// wants an empty list therefore still fails when the read itself failed.
std::vector<ManifestEntry> read_ok(const std::string& text) {
  auto r = read_manifest(text);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::vector<ManifestEntry>{};
}

using Paths = std::vector<std::string>;

// ---- reading ------------------------------------------------------------------

TEST(ReadManifest, FlatObject) {
  const auto entries = read_ok(R"({"RustClient.exe": "AABB", "UnityPlayer.dll": "ccdd"})");
  // Only the digest changes case: AABB comes back as aabb, while the path keeps its capitals.
  EXPECT_EQ(entries, (std::vector<ManifestEntry>{{"RustClient.exe", "aabb"}, {"UnityPlayer.dll", "ccdd"}}));
}

TEST(ReadManifest, WalkOrderAndShapes) {
  struct Case {
    const char* name;
    const char* json;
    Paths want;
  };
  // Arrays are walked as written, object members in byte order of their names, and a string member
  // becomes an entry under its own name alone. So {"z", "y"} gives y, z, and the a of the next
  // array element still follows them. In the third case "RustClient.exe" comes before the members
  // of "files" because 'R' (0x52) is less than 'f' (0x66). Values of other kinds add no entry but
  // do not fail the read either.
  const Case cases[] = {
      {"array of objects in array order", R"([{"z": "1", "y": "2"}, {"a": "3"}])", {"y", "z", "a"}},
      {"grouping member with a number inside", R"({"files": {"b": "1", "a": "2", "size": 3}})", {"a", "b"}},
      {"string beside the grouping member", R"({"files": {"b": "1", "a": "2", "n": 3}, "RustClient.exe": "4"})",
       {"RustClient.exe", "a", "b"}},
      {"byte order puts upper case first", R"({"b.dll": "1", "A.dll": "2"})", {"A.dll", "b.dll"}},
      {"byte order puts UTF-8 after ASCII", R"({"я.dll": "1", "z.dll": "2", "Z.dll": "3"})",
       {"Z.dll", "z.dll", "я.dll"}},
      {"nested groups add no folder", R"({"g": {"h": [{"x/y.dll": "1"}]}})", {"x/y.dll"}},
      {"members visited where they sort", R"({"m": {"inner": "1"}, "a": "2", "z": "3"})", {"a", "inner", "z"}},
      {"scalars contribute nothing", R"({"a": 1, "b": true, "c": null, "d": 1.5, "e": [], "f": {}})", {}},
      {"string array elements contribute nothing", R"(["a", "b", {"c": "1"}, ["d"]])", {"c"}},
      {"no de-duplication", R"([{"a": "1"}, {"a": "2"}, {"g": {"a": "3"}}])", {"a", "a", "a"}},
      {"top-level string", R"("just text")", {}},
      {"top-level number", "42", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_of(read_ok(c.json)), c.want) << c.name;
}

// Replacement works within one object only. The same name in two different objects stays as two
// entries, as the "no de-duplication" case above shows.
TEST(ReadManifest, LastDuplicateKeyWins) {
  EXPECT_EQ(read_ok(R"({"a": "111", "a": "222"})"), (std::vector<ManifestEntry>{{"a", "222"}}));
  // The later value replaces the earlier one even when it is a group.
  EXPECT_EQ(read_ok(R"({"a": "111", "a": {"b": "222"}})"), (std::vector<ManifestEntry>{{"b", "222"}}));
  // The last value is a number, which yields no entry, so the earlier group disappears with
  // nothing in its place.
  EXPECT_EQ(read_ok(R"({"a": {"b": "1"}, "a": 5})"), std::vector<ManifestEntry>{});
}

TEST(ReadManifest, BackslashesBecomeSlashesAndDigestsLowerCase) {
  // The raw string holds two backslashes and JSON decodes each pair to one, so the key that
  // reaches the path check is BepInEx\plugins\x.dll.
  const auto entries = read_ok(R"({"BepInEx\\plugins\\x.dll": "D41D8CD98F00B204E9800998ECF8427E"})");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "BepInEx/plugins/x.dll");
  EXPECT_EQ(entries[0].md5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ReadManifest, DigestIsNotValidated) {
  // Any string passes as a digest, even an empty one. The effect comes later: it cannot equal the
  // 32 hex digits that md5_file returns, so the file counts as needing an update.
  EXPECT_EQ(read_ok(R"({"a": "not a digest", "b": ""})"),
            (std::vector<ManifestEntry>{{"a", "not a digest"}, {"b", ""}}));
}

TEST(ReadManifest, SyntaxErrorsCarryTheReadersText) {
  // Each text breaks the syntax in a different way: no input at all, an unclosed object, a missing
  // value, a trailing comma, text after the document, and a byte that cannot occur in UTF-8.
  for (const char* text : {"", "{", "{\"a\": }", "[1,]", "{\"a\": \"b\"} trailing", "\xff"}) {
    auto r = read_manifest(text);
    ASSERT_FALSE(r.ok()) << text;
    const std::string prefix = "Некорректный manifest: ";
    ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
    // The prefix alone is not enough. The JSON reader's own message has to follow it, which the
    // search for "parse error" confirms.
    EXPECT_GT(r.error().size(), prefix.size() + 5) << r.error();
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

// One bad key fails the whole read: ok.dll is valid, yet no partial list comes back. With several
// bad keys, the message names the one met first in walk order, not the one written first.
TEST(ReadManifest, FirstBadKeyEndsTheRead) {
  auto r = read_manifest(R"({"ok.dll": "1", "a\\..\\..\\x": "2", "C:/Windows/x": "3"})");
  ASSERT_FALSE(r.ok());
  // "C:/..." sorts first ('C' < 'a' < 'o').
  EXPECT_EQ(r.error(), "Недопустимый путь в manifest: C:/Windows/x");

  // With the drive path gone, the climbing key is the first bad one met. It gets the other
  // message, because absolute Windows forms and climbing paths are reported differently.
  r = read_manifest(R"({"ok.dll": "1", "a\\..\\..\\x": "2"})");
  ASSERT_FALSE(r.ok());
  // The message quotes the key as the JSON gave it, backslashes included, not the form with
  // slashes.
  EXPECT_EQ(r.error(), "Опасный путь в manifest: a\\..\\..\\x");
}

TEST(ReadManifest, DeepNestingDoesNotExhaustTheStack) {
  // Each round opens an array and an object, so the text nests 200000 levels deep. Parsing,
  // walking or freeing it with one function call per level could use up the stack.
  const int depth = 100000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "[{\"g\":";
  text += "{\"deep.dll\": \"1\"}";
  for (int i = 0; i < depth; ++i) text += "}]";
  EXPECT_EQ(paths_of(read_ok(text)), Paths{"deep.dll"});
}

// ---- the shared filter step ---------------------------------------------------

TEST(ReadManifestFiles, DropsLocalOnlyKeepingOrder) {
  // In walk order these are BepInEx/LogOutput.log, a.dll, b.dll, c/.version, cfg/keys.cfg, since
  // '/' sorts before 'f'. The dropped entries thus lie on both sides of the two that stay.
  auto r = read_manifest_files(
      R"({"a.dll": "1", "cfg/keys.cfg": "2", "b.dll": "3", "BepInEx/LogOutput.log": "4", "c/.version": "5"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), (Paths{"a.dll", "b.dll"}));
}

// Keys that differ only in letter case, separators or "." components open the same file on
// Windows. With equal digests they collapse into the spelling met first, so Data/Level.assets wins
// over ./data//LEVEL.assets. With different digests no single file could satisfy both entries, so
// the read fails and names the two paths in walk order.
TEST(ReadManifestFiles, PathsThatNameOneFileOnWindowsAreOneEntry) {
  struct Case {
    const char* name;
    const char* text;
    Paths kept;             // empty: refused
    const char* refused;    // the two paths the error names
  };
  const Case cases[] = {
      {"one path twice, one digest", R"({"a.dll": "1", "g": {"a.dll": "1"}, "b.dll": "2"})", {"a.dll", "b.dll"}, ""},
      {"letter case and separators, one digest", R"({"Data/Level.assets": "1", "x": {"./data//LEVEL.assets": "1"}})",
       {"Data/Level.assets"}, ""},
      {"letter case, two digests", R"({"RustClient.exe": "1", "rustclient.EXE": "2"})", {},
       "RustClient.exe и rustclient.EXE"},
      {"Cyrillic letter case, two digests", R"({"Моды/Карта.dll": "1", "моды/карта.DLL": "2"})", {},
       "Моды/Карта.dll и моды/карта.DLL"},
      {"one path twice, two digests", R"({"a.dll": "1", "g": {"a.dll": "2"}})", {}, "a.dll и a.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_manifest_files(c.text);
    // An empty kept list selects the failure branch, so a case here cannot expect success without
    // files. Such a result is an error of its own, tested below.
    if (!c.kept.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(paths_of(*r), c.kept);
    } else {
      ASSERT_FALSE(r.ok());
      // c.refused holds both paths with the joining word between them, so the order in which they
      // are named is checked as well.
      EXPECT_EQ(r.error(), std::string("Некорректный manifest: ") + c.refused +
                               " — это один файл в Windows, но хеши у них разные");
    }
  }
}

TEST(ReadManifestFiles, NothingLeftIsAnError) {
  // All four are valid JSON that leaves no entries: only local-only paths, an empty object, an
  // empty array, and an object without any string value.
  for (const char* text : {R"({"cfg/keys.cfg": "1", "BepInEx\\config\\x.cfg": "2", ".version": "3"})", "{}", "[]",
                           R"({"n": 1})"}) {
    auto r = read_manifest_files(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "Manifest пустой или не содержит файлов");
  }
  // A syntax error comes through with the reader's message instead of turning into the one about
  // missing files.
  auto bad = read_manifest_files("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Некорректный manifest: "));
}

// ---- path checks --------------------------------------------------------------

enum class Verdict { Ok, Invalid, Dangerous };

// Invalid and Dangerous both refuse the key and differ in the message the user sees, so a key that
// moves from one group to the other changes visible behaviour.
TEST(CheckManifestPath, Table) {
  struct Case {
    // A std::string, because one key has a NUL inside. Given its length of 10, all its bytes
    // survive, while a C string would end after the "a" and become an acceptable key.
    std::string key;
    Verdict verdict;
    std::string normalized;  // for Ok
  };
  // The groups part on small differences. C:/ is absolute and Invalid, but C:x and a bare C:
  // depend on that drive's current folder and are Dangerous. Two or more leading slashes are
  // Invalid, a single one is Dangerous. A ".." component is refused even where the path would stay
  // inside, as in a/b/../c. A drive prefix counts only at the start, so a/C:/b passes.
  const Case cases[] = {
      {"RustClient.exe", Verdict::Ok, "RustClient.exe"},
      {"BepInEx\\plugins\\x.dll", Verdict::Ok, "BepInEx/plugins/x.dll"},
      {"./a", Verdict::Ok, "./a"},
      {"a/./b", Verdict::Ok, "a/./b"},
      {"a//b", Verdict::Ok, "a//b"},
      {"dir/", Verdict::Ok, "dir/"},
      {"..a/b", Verdict::Ok, "..a/b"},
      {"a/C:/b", Verdict::Ok, "a/C:/b"},
      {"file.dll:stream", Verdict::Ok, "file.dll:stream"},
      {" spaced name", Verdict::Ok, " spaced name"},
      {"a.b c/d e.f", Verdict::Ok, "a.b c/d e.f"},
      {"Игры/файл.dll", Verdict::Ok, "Игры/файл.dll"},
      // absolute Windows forms
      {"C:/Windows/x", Verdict::Invalid, ""},
      {"C:\\Windows\\x", Verdict::Invalid, ""},
      {"c:/", Verdict::Invalid, ""},
      {"//server/share/x", Verdict::Invalid, ""},
      {"\\\\server\\share\\x", Verdict::Invalid, ""},
      {"//server", Verdict::Invalid, ""},
      {"//./C:/x", Verdict::Invalid, ""},
      {"\\\\.\\PhysicalDrive0", Verdict::Invalid, ""},
      {"//?/C:/x", Verdict::Invalid, ""},
      {"\\\\?\\C:\\x", Verdict::Invalid, ""},
      {"\\\\?\\UNC\\server\\share", Verdict::Invalid, ""},
      {"///x", Verdict::Invalid, ""},
      // blank, or naming no file
      {"", Verdict::Invalid, ""},
      {"   ", Verdict::Invalid, ""},
      {"\t\n", Verdict::Invalid, ""},
      {".", Verdict::Invalid, ""},
      {"./", Verdict::Invalid, ""},
      {"./.", Verdict::Invalid, ""},
      {std::string("a\0/../../x", 10), Verdict::Invalid, ""},
      // leaving the folder, a root or a drive
      {"C:x", Verdict::Dangerous, ""},
      {"C:", Verdict::Dangerous, ""},
      {"z:..\\x", Verdict::Dangerous, ""},
      {"/etc/x", Verdict::Dangerous, ""},
      {"\\Windows\\x", Verdict::Dangerous, ""},
      {"/", Verdict::Dangerous, ""},
      {"a/../../x", Verdict::Dangerous, ""},
      {"..", Verdict::Dangerous, ""},
      {"../x", Verdict::Dangerous, ""},
      {"a/..", Verdict::Dangerous, ""},
      {"a\\..\\..\\x", Verdict::Dangerous, ""},
      {"a/b/../c", Verdict::Dangerous, ""},
      // names Windows trims to "." or ".."
      {"a/.. /x", Verdict::Dangerous, ""},
      {"a/.../x", Verdict::Dangerous, ""},
      {"a/. /x", Verdict::Dangerous, ""},
      {"a/ /x", Verdict::Dangerous, ""},
  };
  for (const auto& c : cases) {
    auto r = check_manifest_path(c.key);
    switch (c.verdict) {
      case Verdict::Ok:
        ASSERT_TRUE(r.ok()) << c.key << ": " << r.error();
        // Normalising changes backslashes to slashes and nothing else: ./a, a//b and dir/ keep
        // their redundant parts, which only join_game_path removes.
        EXPECT_EQ(*r, c.normalized);
        break;
      case Verdict::Invalid:
        ASSERT_FALSE(r.ok()) << c.key;
        EXPECT_EQ(r.error(), "Недопустимый путь в manifest: " + c.key);
        break;
      case Verdict::Dangerous:
        ASSERT_FALSE(r.ok()) << c.key;
        EXPECT_EQ(r.error(), "Опасный путь в manifest: " + c.key);
        break;
    }
  }
}

// Names Windows rewrites: trailing dots and spaces are dropped, and device names
// open a device in any folder. The same manifest reaches every player, so they
// are refused on every system, wherever they stand in the path.
TEST(CheckManifestPath, NamesWindowsRewritesAreRefused) {
  // The bool tells whether the key is accepted. A device name is recognised by the part before the
  // first dot or colon, less trailing spaces, so nul.tar.gz, "nul .txt" and aux:stream are refused
  // while my.con and com10 pass. The bytes \xc2\xb9 and \xc2\xb3 are superscript one and three,
  // which Windows takes as port digits; \xc2\xb4 is an acute accent and is not one.
  const std::pair<std::string, bool> cases[] = {
      // trailing dot or space
      {"cfg./keys.cfg", false},
      {"cfg /keys.cfg", false},
      {"cfg. ./keys.cfg", false},
      {"BepInEx/config./BepInEx.cfg", false},
      {"RustClient.exe.", false},
      {"RustClient.exe ", false},
      {"a/b../c", false},
      {"..a/b..", false},
      {" spaced name ", false},
      {"1:..", false},
      {"dir\\sub.\\x.dll", false},
      {".hidden", true},
      {"a.b/c", true},
      {"name with spaces.dll", true},
      {" leading", true},
      // reserved device names, any case, with or without extension
      {"aux.txt", false},
      {"AUX", false},
      {"Con", false},
      {"prn.log", false},
      {"nul.tar.gz", false},
      {"BepInEx/plugins/nul.dll", false},
      {"com0", false},
      {"COM1.dll", false},
      {"com9", false},
      {"Lpt0", false},
      {"LPT9.txt", false},
      {"conin$", false},
      {"CONOUT$.log", false},
      {"CONIN$/x", false},
      {"a/con/b", false},
      {"nul .txt", false},
      {"aux:stream", false},
      {"com\xc2\xb9", false},
      {"LPT\xc2\xb3.txt", false},
      // names that merely look alike
      {"auxiliary.txt", true},
      {"console.log", true},
      {"com10", true},
      {"lpt", true},
      {"comx", true},
      {"com1x.dll", true},
      {"xcon", true},
      {"conin", true},
      {"conout$x", true},
      {"com\xc2\xb4", true},
      {"my.con", true},
      {"a.aux/b", true},
  };
  for (const auto& [key, accepted] : cases) {
    auto r = check_manifest_path(key);
    // Stops on a wrong verdict, because the lines below read either the error or the value
    // depending on it.
    ASSERT_EQ(r.ok(), accepted) << key;
    if (!accepted) {
      EXPECT_EQ(r.error(), "Опасный путь в manifest: " + key);
      continue;
    }
    std::string normalized = key;
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    EXPECT_EQ(*r, normalized);
  }
  // A manifest that names one of them is refused as a whole, before any file.
  auto manifest = read_manifest(R"({"RustClient.exe": "00", "cfg./keys.cfg": "11"})");
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), "Опасный путь в manifest: cfg./keys.cfg");
}

// ---- local-only paths ---------------------------------------------------------

TEST(IsLocalOnly, Table) {
  // Matching ignores letter case, slash direction and empty or "." components. cfg, BepInEx/cache
  // and BepInEx/config cover the folder and what lies below it. The two BepInEx logs and the
  // launcher match only at their exact place, so x/kestlauncher.exe is an ordinary file, whereas
  // .version matches as the last name in any folder.
  struct Case {
    const char* path;
    bool local;
  };
  const Case cases[] = {
      {"cfg", true},
      {"cfg/keys.cfg", true},
      {"CFG/keys.cfg", true},
      {"cfg\\client.cfg", true},
      {"./cfg/keys.cfg", true},
      {"cfg//keys.cfg", true},
      {"BepInEx/cache", true},
      {"BepInEx/cache/chainloader.dat", true},
      {"BepInEx/Config/Foo.cfg", true},
      {"bepinex\\config", true},
      {"BepInEx/ErrorLog.log", true},
      {"BepInEx/LogOutput.log", true},
      {"RustClient_Data/.VERSION", true},
      {".version", true},
      {"a/b/.Version", true},
      {"kestlauncher.exe", true},
      {"KestLauncher.EXE", true},
      {"./kestlauncher.exe", true},
      {"x/kestlauncher.exe", false},
      {"kestlauncher.exe.new", false},
      {"cfgx/a", false},
      {"cfg.txt", false},
      {"BepInEx/configs", false},
      {"BepInEx/configs/x.cfg", false},
      {"BepInEx/cachex", false},
      {"BepInEx/LogOutput.log.old", false},
      {"x/BepInEx/LogOutput.log", false},
      {"x/cfg/a", false},
      {"RustClient_Data/.version.txt", false},
      {"RustClient_Data/a.version", false},
      {"BepInEx/plugins/KestSecurity.dll", false},
      // as Windows resolves the names: trailing dots and spaces dropped, a stream
      // suffix naming the object before the colon, its case mapping
      {"cfg./keys.cfg", true},
      {"CFG /keys.cfg", true},
      {"cfg. . /keys.cfg", true},
      {"cfg::$INDEX_ALLOCATION/keys.cfg", true},
      {"cfg:x", true},
      {"BepInEx/config./BepInEx.cfg", true},
      {"BepInEx /Config /Foo.cfg", true},
      {"BepInEx/LogOutput.log.", true},
      {"BepInEx/LogOutput.log::$DATA", true},
      {"Bep\xc4\xb1nEx/config/x.cfg", true},
      {"RustClient_Data/.ver\xc5\xbfion", true},
      {"RustClient_Data/.version. ", true},
      {"cfgx./a", false},
      {"cfg.x/a", false},
      {"x:cfg/a", false},
      {"BepInEx/config.d/x", false},
  };
  // Errors matter in both directions. A wrong yes makes read_manifest_files drop a real game file,
  // and a wrong no leaves an entry for a file that belongs to the player, which is why near misses
  // such as cfgx/a are listed too.
  for (const auto& c : cases) EXPECT_EQ(is_local_only(c.path), c.local) << c.path;
}

// Whatever name this system resolves to one of the player's own files is
// local-only. Under Windows (Wine) the system's own name resolution is the
// judge; elsewhere names are taken as they are.
TEST(IsLocalOnly, AgreesWithHowTheSystemResolvesNames) {
  test::TempDir game;
  // Each real file is paired with other spellings that Windows rules may lead back to it. None
  // equals the real name byte for byte, so a system that takes names literally resolves none of
  // them.
  const std::pair<const char*, std::vector<const char*>> files[] = {
      {"cfg/keys.cfg", {"cfg./keys.cfg", "CFG/KEYS.CFG", "cfg/keys.cfg.", "cfg/keys.cfg ", "cfg::$INDEX_ALLOCATION/keys.cfg"}},
      {"BepInEx/config/BepInEx.cfg", {"bepinex/CONFIG/bepinex.cfg", "BepInEx/config./BepInEx.cfg", "BepInEx/config /BepInEx.cfg"}},
      {"BepInEx/LogOutput.log", {"BepInEx/LogOutput.log.", "BepInEx/LogOutput.log ", "BEPINEX/logoutput.LOG", "BepInEx/LogOutput.log::$DATA"}},
      {"RustClient_Data/.version", {"RustClient_Data/.version.", "RustClient_Data/.VERSION", "RustClient_Data/.version. "}},
  };
  int resolved = 0;
  for (const auto& [file, variants] : files) {
    const fs::path real = game.path() / u8path(file);
    fs::create_directories(real.parent_path());
    test::write_file(real, "player's own");
    // The plain name has to be local-only first, otherwise the answers for its variants would mean
    // nothing.
    ASSERT_TRUE(is_local_only(file)) << file;
    for (const char* variant : variants) {
      // Joined as text, unchecked: the point is what the system makes of it.
      fs::path::string_type joined = game.path().native();
      std::string rest = variant;
      // The cast is needed because preferred_separator is a wide character on Windows, while rest
      // holds plain chars.
      std::replace(rest.begin(), rest.end(), '/', static_cast<char>(fs::path::preferred_separator));
      joined += fs::path::preferred_separator;
      joined += u8path(rest).native();
      std::error_code ec;
      // A variant that names no file, or a different one, says nothing about the rule and is
      // passed over. Only spellings that really open the player's file must be local-only.
      if (!fs::equivalent(fs::path(joined), real, ec) || ec) continue;
      ++resolved;
      EXPECT_TRUE(is_local_only(variant)) << variant << " opens " << file;
    }
  }
#ifdef _WIN32
  // Windows ignores letter case and drops the trailing dots of the last name.
  EXPECT_GE(resolved, 6) << "the system resolved fewer names than Windows does";
#else
  EXPECT_EQ(resolved, 0) << "names are taken as they are here";
#endif
}

// ---- joining ------------------------------------------------------------------

fs::path test_folder() {
#ifdef _WIN32
  // An absolute path in the system's own form, with a drive on Windows, so a key that replaced the
  // drive or root would show in the result. The tests do not create this folder.
  return fs::path(L"C:\\Games\\Rust");
#else
  return fs::path("/games/rust");
#endif
}

TEST(JoinGamePath, JoinsComponentsBelowTheFolder) {
  struct Case {
    const char* key;
    std::vector<const char*> below;
  };
  // Empty and "." components disappear here although check_manifest_path leaves them in, so
  // a//./b/ joins as a and b. A colon inside the key must stay plain text: C: in the middle is a
  // component like the others, not a change of drive.
  const Case cases[] = {
      {"BepInEx/plugins/x.dll", {"BepInEx", "plugins", "x.dll"}},
      {"BepInEx\\plugins\\x.dll", {"BepInEx", "plugins", "x.dll"}},
      {"./a", {"a"}},
      {"a//./b/", {"a", "b"}},
      {"a/C:/b", {"a", "C:", "b"}},
      {".:x/?:/1:..x", {".:x", "?:", "1:..x"}},
      {"Игры/файл.dll", {"Игры", "файл.dll"}},
  };
  for (const auto& c : cases) {
    auto r = join_game_path(test_folder(), c.key);
    ASSERT_TRUE(r.ok()) << c.key << ": " << r.error();
    // Built as text: appending "C:" with operator/ would replace the folder.
    fs::path::string_type want = test_folder().native();
    for (const char* part : c.below) {
      want += fs::path::preferred_separator;
      want += u8path(part).native();
    }
    EXPECT_EQ(r->native(), want) << c.key;
    // Parsed again, the components are the folder's and then the key's.
    std::vector<fs::path> parts(r->begin(), r->end());
    const fs::path folder = test_folder();
    const std::vector<fs::path> base(folder.begin(), folder.end());
    // The count has to match exactly. Fewer parts would mean that something like C: had replaced
    // what stood before it, more that a name had been split.
    ASSERT_EQ(parts.size(), base.size() + c.below.size()) << c.key;
    for (std::size_t k = 0; k < c.below.size(); ++k) EXPECT_EQ(parts[base.size() + k], u8path(c.below[k]));
  }
}

TEST(JoinGamePath, RefusesWhatTheCheckRefuses) {
  for (const char* key : {"../x", "C:/x", "//server/share", "/etc/passwd", "", "."}) {
    auto r = join_game_path(test_folder(), key);
    ASSERT_FALSE(r.ok()) << key;
    // The joiner passes on the check's own message, so the same key reads the same whichever of
    // the two refused it.
    EXPECT_EQ(r.error(), check_manifest_path(key).error());
  }
}

// Random keys built from separators, dots, colons, spaces and letters: whatever
// the check lets through stays inside the folder once joined and lexically
// normalised, on this system's path rules.
TEST(JoinGamePath, RandomKeysNeverLeaveTheFolder) {
  // Repeated characters act as weights: of the 14, four are separators, three dots and two colons.
  // Climbing, rooted and drive-like keys therefore turn up often, even at lengths of 14 or less.
  const std::string alphabet = "/\\/\\...:: aCc?";
  // The fixed seed gives the same keys on each run with one standard library. Another library may
  // map the generator's numbers to different picks.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 14);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  const fs::path folder = test_folder();
  std::vector<fs::path> folder_parts(folder.begin(), folder.end());
  int accepted = 0, refused = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string key;
    for (std::size_t n = length(rng); n > 0; --n) key += alphabet[pick(rng)];
    // The failure text lists the byte values beside the key, since spaces and mixed slashes are
    // hard to tell apart when printed.
    std::string shown = "key \"";
    shown += key;
    shown += "\" (bytes";
    for (unsigned char ch : key) {
      shown += ' ';
      shown += std::to_string(ch);
    }
    shown += ')';
    auto joined = join_game_path(folder, key);
    if (!joined.ok()) {
      // A refusal is not judged here; which keys deserve one is settled by the tables above. This
      // test concerns only keys that got through.
      ++refused;
      continue;
    }
    ++accepted;
    // Folds "." and ".." by text alone, without looking at the disk. A key that climbed out would
    // shorten the path or change its leading parts.
    const fs::path normal = joined->lexically_normal();
    // A trailing slash appears as an empty last component. It is removed so that it cannot count
    // as something below the folder.
    std::vector<fs::path> parts(normal.begin(), normal.end());
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    // Strictly greater, because the result has to lie below the folder and must not be the folder
    // itself.
    ASSERT_GT(parts.size(), folder_parts.size()) << shown << " -> " << path_utf8(normal);
    for (std::size_t k = 0; k < folder_parts.size(); ++k)
      ASSERT_EQ(parts[k], folder_parts[k]) << shown << " -> " << path_utf8(normal);
    for (std::size_t k = folder_parts.size(); k < parts.size(); ++k)
      ASSERT_NE(parts[k], fs::path("..")) << shown << " -> " << path_utf8(normal);
    ASSERT_EQ(normal.root_name(), folder.root_name()) << shown;
  }
  // Both outcomes are common, so the loop exercised both sides of the check.
  EXPECT_GT(accepted, 3000);
  // Each bound is 5 percent of the 60000 keys.
  EXPECT_GT(refused, 3000);
}

}  // namespace
}  // namespace kest
