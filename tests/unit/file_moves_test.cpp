// Putting finished files in place: a rename on one volume, and across volumes a
// copy into a sibling of the destination that is renamed over it, so the final
// name never holds part of a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_moves.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(path_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// A folder on another file system than the temporary folder, removed at the end:
// /dev/shm on Linux (Z:\dev\shm under Wine), when a rename from there into the
// temporary folder really fails.
class OtherVolume {
 public:
  OtherVolume(const fs::path& near) {
#ifdef _WIN32
    const fs::path shm = "Z:/dev/shm";
#else
    const fs::path shm = "/dev/shm";
#endif
    std::error_code ec;
    if (!fs::is_directory(shm, ec)) return;
    const fs::path folder = shm / ("kest-moves-" + platform::random_uuid_hex());
    if (!fs::create_directories(folder, ec)) return;
    test::write_file(folder / "probe", "p");
    if (platform::rename_file(folder / "probe", near / "probe")) {
      fs::remove(near / "probe", ec);
      fs::remove_all(folder, ec);
      return;
    }
    fs::remove(folder / "probe", ec);
    folder_ = folder;
  }
  ~OtherVolume() {
    std::error_code ec;
    if (folder_) fs::remove_all(*folder_, ec);
  }
  OtherVolume(const OtherVolume&) = delete;
  OtherVolume& operator=(const OtherVolume&) = delete;
  const std::optional<fs::path>& folder() const { return folder_; }

 private:
  std::optional<fs::path> folder_;
};

TEST(MoveFile, OnOneVolumeIsARenameOverTheDestination) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "from", "new content");
  test::write_file(tmp.path() / "to", "old");
  ASSERT_TRUE(platform::move_file(tmp.path() / "from", tmp.path() / "to").ok());
  EXPECT_EQ(test::read_file(tmp.path() / "to"), "new content");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"to"});
}

TEST(MoveFile, RenameNeverCopiesAcrossVolumes) {
  test::TempDir tmp;
  OtherVolume other(tmp.path());
  if (!other.folder()) GTEST_SKIP() << "no second volume here";
  test::write_file(*other.folder() / "from", "x");
  const auto renamed = platform::rename_file(*other.folder() / "from", tmp.path() / "to");
  ASSERT_FALSE(renamed.ok());
  EXPECT_FALSE(renamed.error().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "to"));
  EXPECT_TRUE(fs::exists(*other.folder() / "from"));
  EXPECT_FALSE(platform::same_volume(*other.folder(), tmp.path()));
}

// Across volumes, whatever the sibling's name held before (nothing, or the part
// a killed copy left), the destination ends with the whole file and nothing else
// stays beside it.
TEST(MoveFile, AcrossVolumesGoesThroughASiblingOfTheDestination) {
  test::TempDir tmp;
  OtherVolume other(tmp.path());
  if (!other.folder()) GTEST_SKIP() << "no second volume here";
  struct Case {
    const char* name;
    std::optional<std::string> old_destination;
    std::optional<std::string> stale_sibling;
  };
  const Case cases[] = {
      {"new file", std::nullopt, std::nullopt},
      {"over an old file", "old", std::nullopt},
      {"after a killed copy", std::nullopt, test::random_bytes(100000, 3)},
      {"over an old file after a killed copy", "old", test::random_bytes(5, 4)},
  };
  const fs::path to = tmp.path() / "Игры и моды" / "RustClient_Data" / "big asset.bin";
  fs::create_directories(to.parent_path());
  fs::path sibling = to;
  sibling += platform::SIBLING_SUFFIX;
  unsigned seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(to);
    if (c.old_destination) test::write_file(to, *c.old_destination);
    if (c.stale_sibling) test::write_file(sibling, *c.stale_sibling);
    const std::string body = test::random_bytes(3 * 1024 * 1024 + 17, ++seed);
    const fs::path from = *other.folder() / "download.kestpart";
    test::write_file(from, body);
    auto moved = platform::move_file(from, to);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(test::read_file(to), body);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(names_in(to.parent_path()), std::vector<std::string>{"big asset.bin"});
  }
}

// A copy that cannot be made leaves the destination as it was and the source
// where it was; nothing half-written stays under either name.
TEST(MoveFile, FailedCopyLeavesTheDestinationAlone) {
  test::TempDir tmp;
  OtherVolume other(tmp.path());
  if (!other.folder()) GTEST_SKIP() << "no second volume here";
  const fs::path to = tmp.path() / "plugin.dll";
  test::write_file(to, "old");
  fs::path sibling = to;
  sibling += platform::SIBLING_SUFFIX;
  // A folder with content holds the sibling's name.
  fs::create_directories(sibling / "held");
  const fs::path from = *other.folder() / "plugin.kestpart";
  test::write_file(from, "new");
  auto moved = platform::move_file(from, to);
  ASSERT_FALSE(moved.ok());
  EXPECT_FALSE(moved.error().empty());
  EXPECT_EQ(test::read_file(to), "old");
  EXPECT_EQ(test::read_file(from), "new");
}

}  // namespace
}  // namespace kest
