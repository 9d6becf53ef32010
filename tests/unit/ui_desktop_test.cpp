// The link opener and the folder picker. On the host they start real programs:
// stand-in xdg-open, zenity and kdialog scripts put first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/folder_picker.h"
#include "platform/open_link.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest {
namespace {

TEST(WebAddress, OnlyHttpAndHttpsAreOpened) {
  struct Case {
    const char* address;
    bool web;
  };
  const Case cases[] = {
      {"https://t.me/kest_rust", true},
      {"http://127.0.0.1:9080/shop", true},
      {"HTTPS://Example.org/A?b=c&d=$(e)", true},
      {"https://", false},
      {"", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\cmd.exe", false},
      {"calc", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n--help", false},
      {" https://example.org", false},
      {"httpx://example.org", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::is_web_address(c.address), c.web) << c.address;
}

TEST(OpenLink, RefusedAddressesStartNothing) {
  EXPECT_FALSE(platform::open_link("file:///etc/passwd"));
  EXPECT_FALSE(platform::open_link(""));
  EXPECT_FALSE(platform::open_link("-h"));
}

// Host only: on Windows, ShellExecuteW and IFileOpenDialog hand the address or
// the dialog to the desktop itself, and a test cannot stand in for the browser or
// answer a modal system dialog.
#if !defined(_WIN32)

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(bin()); }

  std::filesystem::path bin() const { return dir.path() / "bin"; }
  std::filesystem::path record() const { return dir.path() / "args.txt"; }

  // A program on PATH that records its arguments, one a line (shell built-ins
  // only: PATH holds nothing else), then prints `output` and exits with `status`.
  void program(const std::string& name, const std::string& output, int status) {
    const auto file = bin() / name;
    test::write_file(file, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path_utf8(record()) + "'\nprintf '%s' '" + output +
                               "'\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  // The handler runs on its own; wait (bounded) until it has written its record.
  std::string wait_for_record() const {
    std::string got;
    for (int i = 0; i < 500; ++i) {
      got = std::filesystem::exists(record()) ? test::read_file(record()) : std::string();
      if (!got.empty() && got.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  test::TempDir dir;
  test::ScopedEnv path{"PATH", path_utf8(dir.path() / "bin")};
};

TEST_F(Desktop, OpenLinkHandsTheAddressToXdgOpenWithoutAShell) {
  program("xdg-open", "", 0);
  const std::string marker = path_utf8(dir.path() / "pwned");
  const std::string url = "https://example.org/?a=1&b=$(touch${IFS}" + marker + ")";
  ASSERT_TRUE(platform::is_web_address(url));
  EXPECT_TRUE(platform::open_link(url));
  EXPECT_EQ(wait_for_record(), url + "\n");  // one argument, exactly as given
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Desktop, OpenLinkWithoutAHandlerFails) { EXPECT_FALSE(platform::open_link("https://example.org")); }

TEST_F(Desktop, PickerReturnsTheChosenFolder) {
  program("zenity", "/home/player/Игры/KEST RUST\n", 0);
  const auto picked = platform::pick_folder();
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(path_utf8(*picked), "/home/player/Игры/KEST RUST");
  EXPECT_EQ(wait_for_record(), "--file-selection\n--directory\n");
}

TEST_F(Desktop, CancelledPickerChangesNothing) {
  program("zenity", "", 1);
  EXPECT_FALSE(platform::pick_folder().has_value());
}

TEST_F(Desktop, KdialogServesWhenZenityIsMissing) {
  program("kdialog", "/srv/games/rust\n", 0);
  const auto picked = platform::pick_folder();
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(path_utf8(*picked), "/srv/games/rust");
  EXPECT_EQ(wait_for_record(), "--getexistingdirectory\n");
}

TEST_F(Desktop, NoPickerProgramMeansNoFolder) { EXPECT_FALSE(platform::pick_folder().has_value()); }

#endif

}  // namespace
}  // namespace kest
