// Folders opened once and changed through their handles: links and mount points
// refused where a folder or file is opened, never followed by a change; new
// files made exclusively and renamed over old ones (read-only ones too); long
// paths through names relative to an opened folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "platform/open_folder.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using platform::OpenFolder;
using platform::PathKind;

bool writable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

void make_read_only(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

OpenFolder opened(const fs::path& folder) {
  auto f = OpenFolder::open(folder);
  EXPECT_TRUE(f.ok()) << f.error();
  return std::move(*f);
}

// Every call that opens or changes a name meets a link as a link: opening it
// as a folder or a file is refused, changing it changes the link at most, and
// what it points to stays as it was.
TEST(OpenFolderLinks, ALinkIsRefusedOrChangedItselfNeverFollowed) {
  test::TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "inner");
  test::write_file(outside / "file.dll", "another program's file");
  make_read_only(outside / "file.dll");
  const fs::path game = tmp.path() / "game";
  fs::create_directories(game);
  if (auto made = test::make_link(outside, game / "folder link", true); !made) GTEST_SKIP() << made.error();
  ASSERT_TRUE(test::make_link(outside / "file.dll", game / "file link.dll", false).ok());
  ASSERT_TRUE(test::make_link(outside / "new.dll", game / "dangling.dll", false).ok());
  const OpenFolder folder = opened(game);

  for (const char* name : {"folder link", "file link.dll"}) {
    SCOPED_TRACE(name);
    auto kind = folder.kind(name);
    ASSERT_TRUE(kind.ok()) << kind.error();
    EXPECT_EQ(*kind, PathKind::Link);
    for (bool create : {false, true}) {
      auto inner = folder.open_folder(name, create);
      ASSERT_FALSE(inner.ok());
      EXPECT_EQ(inner.code(), ErrorCode::LinkInPath) << inner.error();
    }
    auto file = folder.open_file(name);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.code(), ErrorCode::LinkInPath) << file.error();
    auto unlocked = folder.make_writable(name);
    ASSERT_FALSE(unlocked.ok());
    EXPECT_EQ(unlocked.code(), ErrorCode::LinkInPath) << unlocked.error();
  }
  EXPECT_FALSE(writable(outside / "file.dll")) << "the link's target was unlocked";

  // A new file is never made behind a link that has its name.
  auto created = folder.create_file("dangling.dll");
  EXPECT_FALSE(created.ok());
  EXPECT_FALSE(fs::exists(outside / "new.dll"));

  auto listed = folder.entries();
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::map<std::string, PathKind> kinds;
  for (const auto& e : *listed) kinds[path_utf8(e.name)] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, PathKind>{
                       {"dangling.dll", PathKind::Link}, {"file link.dll", PathKind::Link}, {"folder link", PathKind::Link}}));

  // A file renamed over a link replaces the link; deleting a link deletes the link.
  {
    auto made = folder.create_file("Mod.dll");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->write_all("mine", 4).ok());
    auto renamed = folder.rename("Mod.dll", folder, "file link.dll", &*made);
    ASSERT_TRUE(renamed.ok()) << renamed.error();
  }
  EXPECT_EQ(test::read_file(game / "file link.dll"), "mine");
  for (const char* name : {"folder link", "dangling.dll"}) {
    auto removed = folder.remove(name);
    EXPECT_TRUE(removed.ok()) << name << ": " << removed.error();
    EXPECT_EQ(*folder.kind(name), PathKind::Missing) << name;
  }
  EXPECT_EQ(test::read_file(outside / "file.dll"), "another program's file");
  EXPECT_TRUE(fs::is_directory(outside / "inner"));
}

// A new file is made only where nothing has its name, renamed over the old
// file in one step, read-only or not, and the old one's attribute cleared by
// name; a name that is not one component is refused; a folder with something
// in it is not deleted.
TEST(OpenFolderChanges, NewFilesRenamesUnlocksAndDeletions) {
  test::TempDir tmp;
  const fs::path game = tmp.path() / "Игры" / "KEST RUST";
  const OpenFolder root = [&] {
    fs::create_directories(game);
    return opened(game);
  }();
  auto plugins = root.open_folder("BepInEx", true);
  ASSERT_TRUE(plugins.ok()) << plugins.error();
  auto inner = plugins->open_folder("plugins", true);
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_TRUE(fs::is_directory(game / "BepInEx" / "plugins"));

  test::write_file(game / "BepInEx" / "plugins" / "Kest.dll", "the old, read-only plugin");
  make_read_only(game / "BepInEx" / "plugins" / "Kest.dll");
  EXPECT_FALSE(inner->create_file("Kest.dll").ok()) << "a new file over an existing one";
  {
    auto staged = inner->create_file("staged.kestmove");
    ASSERT_TRUE(staged.ok()) << staged.error();
    ASSERT_TRUE(staged->write_all("the new plugin", 14).ok());
    ASSERT_TRUE(staged->sync().ok());
    auto renamed = inner->rename("staged.kestmove", *inner, "Kest.dll", &*staged);
    ASSERT_TRUE(renamed.ok()) << renamed.error();
  }
  EXPECT_EQ(test::read_file(game / "BepInEx" / "plugins" / "Kest.dll"), "the new plugin");
  EXPECT_FALSE(fs::exists(game / "BepInEx" / "plugins" / "staged.kestmove"));

  test::write_file(game / "BepInEx" / "plugins" / "cfg.txt", "x");
  make_read_only(game / "BepInEx" / "plugins" / "cfg.txt");
  ASSERT_TRUE(inner->make_writable("cfg.txt").ok());
  EXPECT_TRUE(writable(game / "BepInEx" / "plugins" / "cfg.txt"));
  ASSERT_TRUE(inner->make_writable("cfg.txt").ok()) << "already writable";

  {
    auto file = inner->open_file("Kest.dll");
    ASSERT_TRUE(file.ok()) << file.error();
    char bytes[32] = {};
    EXPECT_EQ(*file->read(bytes, sizeof bytes), 14u);
  }
  auto not_a_file = plugins->open_file("plugins");
  EXPECT_FALSE(not_a_file.ok());
  auto missing = inner->open_folder("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ErrorCode::NotFound);
  EXPECT_EQ(*inner->kind("missing"), PathKind::Missing);

  for (const char* name : {"", ".", "..", "a/b", "../b"}) {
    EXPECT_FALSE(inner->open_folder(name, true).ok()) << name;
    EXPECT_FALSE(inner->remove(name).ok()) << name;
  }
#ifdef _WIN32
  EXPECT_FALSE(inner->remove("a\\b").ok());
#endif
  EXPECT_TRUE(fs::exists(game / "BepInEx" / "plugins" / "Kest.dll"));
  EXPECT_FALSE(plugins->remove("plugins").ok()) << "a folder with files in it";
  ASSERT_TRUE(inner->remove("Kest.dll").ok());
  ASSERT_TRUE(inner->remove("cfg.txt").ok());
  {
    const OpenFolder keep = std::move(*inner);  // closed before the folder goes
  }
  auto removed = plugins->remove("plugins");
  EXPECT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(fs::exists(game / "BepInEx" / "plugins"));
}

// Names relative to an opened folder have no MAX_PATH limit: a chain of folders
// far past it is made, written and emptied through them.
TEST(OpenFolderChanges, FoldersPastTheShortPathLimit) {
  test::TempDir tmp;
  std::vector<OpenFolder> chain;
  chain.push_back(opened(tmp.path()));
  fs::path deep = tmp.path();
  const std::string name(40, 'd');
  for (int i = 0; i < 12; ++i) {
    auto next = chain.back().open_folder(u8path(name + std::to_string(i)), true);
    ASSERT_TRUE(next.ok()) << i << ": " << next.error();
    chain.push_back(std::move(*next));
    deep /= u8path(name + std::to_string(i));
  }
  ASSERT_GT(deep.native().size(), 400u);
  {
    auto made = chain.back().create_file("a.bin");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->write_all("deep", 4).ok());
  }
  auto listed = chain.back().entries();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, fs::path("a.bin"));
  EXPECT_EQ((*listed)[0].kind, PathKind::File);
  // The listing's time is the file system's clock's.
  const auto age = fs::file_time_type::clock::now() - (*listed)[0].modified;
  EXPECT_LT(age, std::chrono::hours(1));
  EXPECT_GT(age, -std::chrono::hours(1));
  {
    auto file = chain.back().open_file("a.bin");
    ASSERT_TRUE(file.ok()) << file.error();
    char bytes[8] = {};
    EXPECT_EQ(*file->read(bytes, sizeof bytes), 4u);
    EXPECT_EQ(std::string(bytes, 4), "deep");
  }
  EXPECT_TRUE(chain.back().remove("a.bin").ok());
  while (chain.size() > 1) {
    const fs::path last = u8path(name + std::to_string(chain.size() - 2));
    chain.pop_back();
    auto removed = chain.back().remove(last);
    EXPECT_TRUE(removed.ok()) << removed.error();
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace kest
