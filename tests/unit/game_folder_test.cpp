/*
 * Checks how the launcher finds the game folder, from the signs that mark one folder as a client
 * up to the choice between a configured folder and a detected one. The tests build real folder
 * trees in temporary directories, plant clients in them with make_client and compare the answers
 * through SamePath. The Detection fixture hands the working folder, the launcher's path and the
 * profile to the code as plain values, so a result depends on the planted tree alone. Where a
 * limit counts directory entries, the expected result is worked out from the actual listing,
 * because the system chooses that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/game_folder.h"
#include "core/game_paths.h"
#include "platform/paths.h"
#include "support/test_support.h"
#include "unprivileged.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a test can name a file at any depth in one call. The
// content does not matter to these tests, only that a regular file exists.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  test::write_file(file, "x");
}

// The ways a folder can carry the client, one sign each.
enum class Client { Community, DataFolder, UnityPlayer, GameAssembly, Exe };

// Plants exactly one sign per kind, so a test that passes shows that this sign was enough.
// Community gets the three plugins and no executable. The folder is returned so that a call can
// both plant a client and name the expected result.
fs::path make_client(const fs::path& folder, Client kind = Client::Exe) {
  fs::create_directories(folder);
  switch (kind) {
    case Client::Community:
      for (const char* dll : {"DiscordRPC.dll", "KestBooster.dll", "KestSecurity.dll"})
        touch(folder / "BepInEx" / "plugins" / dll);
      break;
    case Client::DataFolder: fs::create_directories(folder / "RustClient_Data"); break;
    case Client::UnityPlayer: touch(folder / "UnityPlayer.dll"); break;
    case Client::GameAssembly: touch(folder / "GameAssembly.dll"); break;
    case Client::Exe: touch(folder / "RustClient.exe"); break;
  }
  return folder;
}

// Entries of a folder in the order the system lists them (what detection sees).
std::vector<fs::path> listing(const fs::path& folder) {
  // The standard leaves this order unspecified, so tests that depend on it must read it from here
  // and not assume names are sorted.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

// Takes the optional result as it is, so "nothing found" becomes a readable failure and an empty
// optional is never dereferenced.
testing::AssertionResult SamePath(const std::optional<fs::path>& got, const fs::path& want) {
  if (!got) return testing::AssertionFailure() << "nothing found, wanted " << path_utf8(want);
  if (!same_path(*got, want))
    return testing::AssertionFailure() << "got " << path_utf8(*got) << ", wanted " << path_utf8(want);
  return testing::AssertionSuccess();
}

// A sandbox with an unrelated working folder, a launcher location and a profile
// folder; nothing of the test runner's own environment is looked at.
class Detection : public testing::Test {
 protected:
  fs::path root() const { return tmp_.path(); }
  fs::path profile() const { return root() / "home"; }
  fs::path desktop() const { return profile() / "Desktop"; }
  fs::path downloads() const { return profile() / "Downloads"; }

  // Creates the three folders but not kestlauncher.exe itself: only its path is handed over.
  // Desktop and Downloads are not created either, so a test that needs them must do so. The fields
  // are filled in the order working folder, executable, profile.
  DetectionPlaces places(const fs::path& exe_folder) const {
    fs::create_directories(root() / "cwd");
    fs::create_directories(exe_folder);
    fs::create_directories(profile());
    return DetectionPlaces{root() / "cwd", exe_folder / "kestlauncher.exe", profile()};
  }
  // Deep enough that its 8 folders stay inside the sandbox: a search from the
  // system's temporary folder could meet other tests' clients.
  fs::path launcher_folder() const {
    // The eight folders counted upwards are launcher, p7, p6 and so on to p1, so the walk ends one
    // level below root(). A client planted directly in root() is therefore not met from here.
    return root() / "p1" / "p2" / "p3" / "p4" / "p5" / "p6" / "p7" / "launcher";
  }
  DetectionPlaces places() const { return places(launcher_folder()); }

  // A new fixture object is made for each test, so no client planted by one test is visible to
  // another.
  test::TempDir tmp_;
};

// ---- the rule -----------------------------------------------------------------

TEST(GameFolderRule, AnyOneSignIsEnough) {
  for (Client kind : {Client::Community, Client::DataFolder, Client::UnityPlayer, Client::GameAssembly,
                      Client::Exe}) {
    test::TempDir tmp;
    make_client(tmp.path() / "g", kind);
    EXPECT_TRUE(is_game_folder(tmp.path() / "g")) << static_cast<int>(kind);
  }
}

TEST(GameFolderRule, SignsOfTheWrongKindOrMissingFoldersDoNotCount) {
  test::TempDir tmp;
  const fs::path g = tmp.path() / "g";
  fs::create_directories(g);
  EXPECT_FALSE(is_game_folder(g)) << "empty folder";
  EXPECT_FALSE(is_game_folder(tmp.path() / "missing"));

  // All four single signs are present by name but with the wrong type, so a check for mere
  // existence would wrongly accept this folder.
  touch(g / "RustClient_Data");          // a file where a folder belongs
  fs::create_directories(g / "UnityPlayer.dll");   // folders where files belong
  fs::create_directories(g / "GameAssembly.dll");
  fs::create_directories(g / "RustClient.exe");
  EXPECT_FALSE(is_game_folder(g));

  // A file that is itself called like a client is not a folder.
  touch(tmp.path() / "file" / "x");
  make_client(tmp.path() / "file" / "inner");
  EXPECT_FALSE(is_game_folder(tmp.path() / "file" / "x"));
}

TEST(GameFolderRule, CommunityPluginsNeedAllThreeAsFiles) {
  test::TempDir tmp;
  const fs::path plugins = tmp.path() / "BepInEx" / "plugins";
  touch(plugins / "DiscordRPC.dll");
  touch(plugins / "KestBooster.dll");
  EXPECT_FALSE(has_community_plugins(tmp.path()));
  EXPECT_FALSE(is_game_folder(tmp.path()));
  // The third name now exists, but as a folder, so the count of names is complete and the answer
  // must still be no.
  fs::create_directories(plugins / "KestSecurity.dll");
  EXPECT_FALSE(has_community_plugins(tmp.path()));
  // The folder has to go first, since a file cannot be written under a name that a folder holds.
  fs::remove(plugins / "KestSecurity.dll");
  touch(plugins / "KestSecurity.dll");
  EXPECT_TRUE(has_community_plugins(tmp.path()));
  EXPECT_TRUE(is_game_folder(tmp.path()));
}

// A tree where "locked" and "community/BepInEx/plugins" grant no rights at all:
// what cannot be listed or examined counts as absent, and the search goes on.
void check_unreadable_tree(const fs::path& top) {
  EXPECT_FALSE(is_game_folder(top / "locked" / "Rust")) << "a folder that cannot be examined";
  EXPECT_FALSE(search_game_folder(top / "locked", 3)) << "a folder that cannot be listed";
  EXPECT_FALSE(has_community_plugins(top / "community")) << "plugins that cannot be examined";
  EXPECT_FALSE(is_game_folder(top / "community"));
  // Whatever order the system lists the three folders in, a refusal in "locked" or "community"
  // must neither end the search nor throw before "open" is reached.
  EXPECT_TRUE(SamePath(search_game_folder(top, 3), top / "open" / "Rust"));
}

// The name must be the same as the one given to run_unprivileged_case below. The tree is built by
// the calling test, and its location reaches this case only through the environment variable.
const bool kUnreadableTreeChild = test::register_unprivileged_case("GameFolderUnreadableTree", [] {
  const char* top = std::getenv("KEST_GAME_FOLDER_TOP");
  ASSERT_NE(top, nullptr);
  check_unreadable_tree(u8path(top));
});

TEST(GameFolderRule, WhatCannotBeReadCountsAsAbsent) {
#ifdef _WIN32
  GTEST_SKIP() << "denying a folder needs a POSIX mode and an unprivileged uid here";
#else
  test::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  make_client(top / "locked" / "Rust");
  make_client(top / "community", Client::Community);
  make_client(top / "open" / "Rust");
  // Rights are taken away only after the whole tree stands, because an ordinary user could not
  // create anything inside these folders afterwards.
  fs::permissions(top / "locked", fs::perms::none);
  fs::permissions(top / "community" / "BepInEx" / "plugins", fs::perms::none);

  std::error_code ec;
  // Root is not held back by mode bits, so the test finds out by trying. If the listing works
  // despite the missing rights, the checks must run as another user to mean anything. The
  // error_code form reports a refusal without throwing.
  fs::directory_iterator probe(top / "locked", ec);
  if (ec) {
    check_unreadable_tree(top);  // already a user the system refuses
  } else {
    bool passed = false;
    const std::string out = test::run_unprivileged_case("GameFolderUnreadableTree",
                                                        {{"KEST_GAME_FOLDER_TOP", path_utf8(top)}}, passed, tmp.path());
    EXPECT_TRUE(passed) << out;
  }
  // The rights are given back so that the temporary tree can be deleted. The checks above use
  // EXPECT, which does not leave the test on a failure, so this point is still reached after one.
  fs::permissions(top / "locked", fs::perms::owner_all);
  fs::permissions(top / "community" / "BepInEx" / "plugins", fs::perms::owner_all);
#endif
}

// ---- the bounded search -------------------------------------------------------

TEST(GameFolderSearch, ReachesThreeLevelsBelowAndNoFurther) {
  test::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  make_client(top / "a" / "b" / "c", Client::UnityPlayer);
  // Depth counts steps below the start: a is 1, b is 2 and c is 3, so a limit of 3 just reaches
  // the client and a limit of 2 stops at b.
  EXPECT_TRUE(SamePath(search_game_folder(top, 3), top / "a" / "b" / "c"));
  EXPECT_FALSE(search_game_folder(top, 2));
  // A limit of 0 still examines the starting folder itself; it only forbids going below it.
  EXPECT_TRUE(SamePath(search_game_folder(top / "a" / "b" / "c", 0), top / "a" / "b" / "c"));
  EXPECT_FALSE(search_game_folder(top / "a", 0));
  EXPECT_FALSE(search_game_folder(tmp.path() / "missing", 3));

  const fs::path deep = tmp.path() / "deep";
  make_client(deep / "1" / "2" / "3" / "4");
  EXPECT_FALSE(search_game_folder(deep, 3));
}

TEST(GameFolderSearch, TheFolderItselfWinsOverWhatLiesBelow) {
  test::TempDir tmp;
  make_client(tmp.path() / "g");
  make_client(tmp.path() / "g" / "nested");
  EXPECT_TRUE(SamePath(search_game_folder(tmp.path() / "g", 3), tmp.path() / "g"));
}

TEST(GameFolderSearch, LooksAtTheFirstSixtyEntriesFilesIncluded) {
  test::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top);
  // Folders made first and named to sort last, so that neither a sorted listing
  // nor one in creation order (or its reverse) puts them all first.
  for (int i = 0; i < 50; ++i) fs::create_directories(top / test::numbered("z_dir", i));
  for (int i = 0; i < 50; ++i) touch(top / test::numbered("a_file", i));
  // Read after all 100 entries exist. The clients made later lie inside these folders and add no
  // entry to top itself.
  const auto order = listing(top);
  ASSERT_EQ(order.size(), 100u);
  std::vector<fs::path> early, late;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (fs::is_directory(order[i])) (i < 60 ? early : late).push_back(order[i]);
  // 50 folders among 100 entries: some sit beyond the 60th entry in any order
  // that does not put nearly all folders first.
  ASSERT_FALSE(late.empty());
  // Also guards early.back() below, which must not be called on an empty vector.
  ASSERT_FALSE(early.empty());

  // Every folder past the limit becomes a client, so finding nothing shows that none of them was
  // looked into.
  for (const auto& dir : late) make_client(dir);
  EXPECT_FALSE(search_game_folder(top, 3)) << "folders after the 60th entry are not searched";

  // The last folder within the first 60 entries is the tightest case that must still be found; the
  // clients beyond the limit remain in place.
  make_client(early.back());
  EXPECT_TRUE(SamePath(search_game_folder(top, 3), early.back()));
}

// ---- candidates ---------------------------------------------------------------

TEST_F(Detection, CandidatesComeInTheirOrderWithoutDuplicates) {
  const fs::path exe_folder = root() / "a" / "b";
  auto p = places(exe_folder);
  // The working folder is the launcher's folder, written with a trailing separator.
  p.working_folder = u8path(path_utf8(exe_folder) + "/");
  fs::create_directories(desktop() / "one" / "inner");
  touch(desktop() / "note.txt");
  fs::create_directories(downloads() / "two");

  const auto got = game_folder_candidates(p);
  std::vector<fs::path> want = {exe_folder};  // examined once
  // Expects the parents too, up to 8 folders in all. The parent of the filesystem root is the root
  // itself, so a short path stops there with fewer: /tmp/x/a/b would give b, a, x, tmp and the
  // root, five in all.
  for (fs::path f = exe_folder.parent_path(); want.size() < 8; f = f.parent_path()) {
    if (same_path(f, want.back())) break;
    want.push_back(f);
  }
  // Desktop comes completely before Downloads. The two fixed names are expected although they do
  // not exist, then the folder itself, then its subfolders down to two levels, each parent before
  // its children. note.txt is missing from the list because it is not a folder.
  for (const fs::path& user : {desktop(), downloads()}) {
    want.push_back(user / "282");
    want.push_back(user / "KEST RUST");
    want.push_back(user);
    if (user == desktop()) {
      want.push_back(desktop() / "one");
      want.push_back(desktop() / "one" / "inner");
    } else {
      want.push_back(downloads() / "two");
    }
  }
  // Must stop the test on a mismatch, since the loop indexes both lists by the length of one.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(same_path(got[i], want[i])) << i << ": " << path_utf8(got[i]) << " vs " << path_utf8(want[i]);
}

TEST_F(Detection, AtMostEightFoldersAroundTheExecutable) {
  fs::path exe_folder = root();
  for (int i = 0; i < 10; ++i) exe_folder /= test::numbered("l", i);
  // None of the folders l0 to l9 exists yet, so the list around the executable comes from the path
  // alone, without looking at the disk.
  DetectionPlaces p{std::nullopt, exe_folder / "kestlauncher.exe", std::nullopt};
  const auto got = game_folder_candidates(p);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_TRUE(same_path(got.front(), exe_folder));
  // The executable lies in l9, and eight folders counted from there are l9 down to l2.
  EXPECT_TRUE(same_path(got.back(), root() / "l0" / "l1" / "l2"));

  // A client at the ninth folder is out of reach.
  make_client(root() / "l0" / "l1");
  EXPECT_FALSE(detect_game_folder(p));
  make_client(root() / "l0" / "l1" / "l2");
  EXPECT_TRUE(SamePath(detect_game_folder(p), root() / "l0" / "l1" / "l2"));
}

TEST_F(Detection, UserFolderLimitsCountFilesToo) {
  fs::create_directories(desktop());
  // As in the search test: folders made first and named to sort after the files.
  for (int i = 0; i < 40; ++i) fs::create_directories(desktop() / test::numbered("z_dir", i));
  for (int i = 0; i < 40; ++i) touch(desktop() / test::numbered("a_file", i));
  // The only folder here with content of its own. If the listing puts it past the 50th entry,
  // neither it nor its subfolders are expected, and the loop that builds the list covers that case
  // too.
  const fs::path sub = desktop() / "z_dir0";
  for (int i = 0; i < 25; ++i) fs::create_directories(sub / test::numbered("z_dir", i));
  for (int i = 0; i < 25; ++i) touch(sub / test::numbered("a_file", i));

  std::vector<fs::path> want_top, want_sub;
  const auto top_order = listing(desktop());
  // Desktop holds 80 entries and only the first 50 count; the subfolder holds 50 and only the
  // first 30 count. Files use up places without becoming candidates.
  for (std::size_t i = 0; i < 50; ++i)
    if (fs::is_directory(top_order[i])) want_top.push_back(top_order[i]);
  const auto sub_order = listing(sub);
  for (std::size_t i = 0; i < 30; ++i)
    if (fs::is_directory(sub_order[i])) want_sub.push_back(sub_order[i]);
  // All 40 folders within the first 50 entries would give the same list with or without a limit,
  // so the test stops instead of passing without proving anything.
  ASSERT_LT(want_top.size(), 40u) << "the listing put every folder first; limits would not be shown";
  ASSERT_LT(want_sub.size(), 25u);

  DetectionPlaces p{std::nullopt, std::nullopt, profile()};
  const auto got = game_folder_candidates(p);
  // Desktop/282, Desktop/KEST RUST, Desktop, then per folder: itself and its subfolders.
  std::vector<fs::path> want = {desktop() / "282", desktop() / "KEST RUST", desktop()};
  for (const auto& d : want_top) {
    want.push_back(d);
    if (same_path(d, sub)) want.insert(want.end(), want_sub.begin(), want_sub.end());
  }
  want.push_back(downloads() / "282");
  want.push_back(downloads() / "KEST RUST");
  want.push_back(downloads());  // missing: added, listed as nothing
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_path(got[i], want[i])) << i;
}

TEST_F(Detection, PlacesLeftOutAddNothing) {
  // With no working folder, executable or profile there is nothing to start from, and the code
  // must not fall back to the real ones of the test process.
  EXPECT_TRUE(game_folder_candidates(DetectionPlaces{}).empty());
  EXPECT_FALSE(detect_game_folder(DetectionPlaces{}));
}

// ---- detection ----------------------------------------------------------------

TEST_F(Detection, LauncherInsideTheGameFolder) {
  const fs::path game = make_client(root() / "Rust");
  EXPECT_TRUE(SamePath(detect_game_folder(places(game)), game));
}

TEST_F(Detection, CommunityClientElsewhereWinsOverAPlainOneFirstInTheList) {
  // Pass 1 looks only for the community plugins, in every candidate.
  const fs::path plain = make_client(root() / "Rust");
  // The plain client sits in the launcher's own folder, far ahead of the Desktop in the candidate
  // list, so position alone would pick the wrong one.
  const fs::path community = make_client(desktop() / "MyRust", Client::Community);
  EXPECT_TRUE(SamePath(detect_game_folder(places(plain)), community));
}

TEST_F(Detection, LauncherInASubfolderFindsTheParentWithoutSearching) {
  const fs::path game = make_client(root() / "Rust", Client::DataFolder);
  const fs::path exe_folder = game / "tools" / "launcher";
  // A search below the launcher's own folder would find this one first.
  make_client(exe_folder / "old" / "copy");
  // The parent folder is itself a candidate, and candidates are checked directly before any search
  // goes below them. That is why the older copy two levels under the launcher loses.
  EXPECT_TRUE(SamePath(detect_game_folder(places(exe_folder)), game));
}

TEST_F(Detection, NamedFoldersInDesktopAndDownloads) {
  for (const char* user : {"Desktop", "Downloads"}) {
    for (const char* name : {"282", "KEST RUST"}) {
      for (Client kind : {Client::Exe, Client::Community}) {
        // Each of the eight combinations gets its own sandbox; in a shared one, a client left by
        // an earlier round could be found instead.
        test::TempDir tmp;
        const fs::path profile = tmp.path() / "home";
        const fs::path game = make_client(profile / user / name, kind);
        DetectionPlaces p{std::nullopt, std::nullopt, profile};
        EXPECT_TRUE(SamePath(detect_game_folder(p), game)) << user << "/" << name;
      }
    }
  }
}

TEST_F(Detection, DeepClientOnTheDesktopIsFoundBySearching) {
  // Candidates end two levels below Desktop, at games/steam, so the client two levels further down
  // can only be reached by a search.
  const fs::path game = make_client(desktop() / "games" / "steam" / "common" / "Rust", Client::UnityPlayer);
  fs::create_directories(downloads());
  EXPECT_TRUE(SamePath(detect_game_folder(places()), game));
}

TEST_F(Detection, AClientItselfWinsOverOneFoundBelowAnEarlierCandidate) {
  // The launcher's folder holds a client two levels down; the Desktop holds one directly.
  make_client(launcher_folder() / "x" / "y");
  const fs::path direct = make_client(desktop() / "Rust");
  EXPECT_TRUE(SamePath(detect_game_folder(places()), direct));
}

TEST_F(Detection, NothingAnywhere) {
  // These folders exist and become candidates, so this covers a full pass and search without a
  // hit, unlike the case with no places at all.
  fs::create_directories(desktop() / "empty" / "deeper");
  EXPECT_FALSE(detect_game_folder(places()));
}

// ---- resolution ---------------------------------------------------------------

LauncherSettings with_game_dir(const std::string& dir) {
  LauncherSettings s;
  s.gameDir = dir;
  return s;
}

TEST_F(Detection, ResolveNamedParentFindsTheClientBelow) {
  const fs::path game = make_client(root() / "Games" / "Rust");
  // The setting names the parent, not the client, so the result has to come from searching below
  // it.
  auto r = resolve_game_folder(with_game_dir(path_utf8(root() / "Games")), places());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(SamePath(r->folder, game));
  // Detection starts at the deep launcher folder and climbs no higher than p1, so it never meets
  // Games.
  EXPECT_FALSE(r->detected);
}

TEST_F(Detection, ResolveNamedEmptyFolderIsKeptOverADetectedClient) {
  const fs::path game = make_client(root() / "Rust");
  const fs::path empty = root() / "Empty";
  fs::create_directories(empty);
  // The blanks and the tab around the path must be trimmed, or the folder would not be found under
  // that name.
  auto r = resolve_game_folder(with_game_dir("  " + path_utf8(empty) + "\t"), places(game));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(SamePath(r->folder, empty));
  // The detected client is reported next to the chosen folder, so a caller can still offer it
  // although the setting wins.
  EXPECT_TRUE(SamePath(r->detected, game));
}

TEST_F(Detection, ResolveDeletedFolderFallsBackToTheDetectedClient) {
  const fs::path game = make_client(root() / "Rust");
  const LauncherSettings settings = with_game_dir(path_utf8(root() / "Deleted"));
  auto r = resolve_game_folder(settings, places(game));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(SamePath(r->folder, game));
  // Falling back changes the result only; the setting keeps the path the user entered.
  EXPECT_EQ(settings.gameDir, path_utf8(root() / "Deleted"));
}

TEST_F(Detection, ResolveErrors) {
  const std::string deleted = path_utf8(root() / "Deleted");
  auto named = resolve_game_folder(with_game_dir(" " + deleted + " "), places());
  ASSERT_FALSE(named.ok());
  // The message shows the trimmed path. It appears only because nothing is detected either; with a
  // client in reach the same setting would fall back to it.
  EXPECT_EQ(named.error(), "Папка не найдена: " + deleted);

  // The last entry is a no-break space and an em space, so blank goes beyond ASCII. A blank
  // setting has no path to report and gets the message asking the user to choose a folder.
  for (const char* blank : {"", "   ", " \t\r\n ", "\u00A0\u2003"}) {
    auto r = resolve_game_folder(with_game_dir(blank), places());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Папка с игрой не найдена. Укажите её в Настройках.");
  }
}

TEST_F(Detection, ResolveBlankSettingUsesDetection) {
  const fs::path game = make_client(root() / "Rust");
  auto r = resolve_game_folder(with_game_dir("   "), places(game));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(SamePath(r->folder, game));
  EXPECT_TRUE(SamePath(r->detected, game));
}

// A path that exists but is a file is treated like a missing one, with the same message.
TEST_F(Detection, ResolveNamedFileIsNotAFolder) {
  touch(root() / "file.txt");
  auto r = resolve_game_folder(with_game_dir(path_utf8(root() / "file.txt")), places());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Папка не найдена: " + path_utf8(root() / "file.txt"));
}

TEST_F(Detection, ResolveNonAsciiFolder) {
  // Both the named parent and the folder found below it are Cyrillic, so the setting's UTF-8 text
  // and the names read from the disk must both survive conversion.
  const fs::path game = make_client(root() / u8path("Игры") / u8path("Раст"));
  auto r = resolve_game_folder(with_game_dir(path_utf8(root() / u8path("Игры"))), places());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(SamePath(r->folder, game));
}

// ---- paths --------------------------------------------------------------------

TEST(SamePath, ComparesComponentsWithExactCase) {
  // None of these paths needs to exist: the comparison works on the text of the paths, where
  // doubled and trailing separators make no difference.
  EXPECT_TRUE(same_path("a/b", "a/b/"));
  EXPECT_TRUE(same_path("a//b", "a/b"));
  EXPECT_TRUE(same_path("/x/y", "/x/y"));
  EXPECT_FALSE(same_path("a/B", "a/b"));
  EXPECT_FALSE(same_path("a/b", "a/b/c"));
  // An absolute and a relative path differ even when their names are equal.
  EXPECT_FALSE(same_path("/a", "a"));
#ifdef _WIN32
  EXPECT_TRUE(same_path("C:\\Games\\Rust", "C:/Games/Rust/"));
  // Exact case applies to the drive letter too, although Windows itself would open the same
  // folder.
  EXPECT_FALSE(same_path("C:/Games", "c:/Games"));
#endif
}

TEST(DisplayPath, UsesNativeSeparators) {
#ifdef _WIN32
  EXPECT_EQ(display_path(fs::path("C:/Games/Rust")), "C:\\Games\\Rust");
#else
  EXPECT_EQ(display_path(fs::path("/home/p/Games/Rust")), "/home/p/Games/Rust");
#endif
  // The result is UTF-8 on each platform, whatever encoding the path uses internally.
  EXPECT_EQ(display_path(u8path("Игры")), "Игры");
}

}  // namespace
}  // namespace kest
