// The settings screen, driven headlessly. The settings file is real: LOCALAPPDATA
// points into a temporary folder and the test reads back what the clicks saved.
#include <gtest/gtest.h>

#include "app/texts.h"
#include "core/game_folder.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "ui_harness.h"

namespace kest {
namespace {

using test::centre_of;

class SettingsScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    world.settings.gameDir = "/saved/rust";
    world.settings.launchArgs = "-nolog";
    state = make_app_state(world.services(), "KEST RUST — Launcher 1.2.5");
    // The first update check has finished without error.
    state->progress_rx.reset();
    state->busy = false;
    state->last_run_ok = true;
    window_hooks().pick_folder = [this] { return picked; };
    ui.frame(*state, shell);
    ui.click(*state, shell, "gear");
    ASSERT_EQ(state->screen, Screen::Settings);
  }
  void TearDown() override { window_hooks() = saved_hooks; }

  std::filesystem::path config() const { return dir.path() / "KestLauncher" / "config.json"; }
  std::string saved() const { return test::read_file(config()); }
  bool file_has(const std::string& member) const { return saved().find(member) != std::string::npos; }

  test::TempDir dir;
  test::ScopedEnv local{"LOCALAPPDATA", path_utf8(dir.path())};
  WindowHooks saved_hooks = window_hooks();
  std::optional<std::filesystem::path> picked;
  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
  std::unique_ptr<AppState> state;
};

TEST_F(SettingsScreen, LanguageButtonsSaveTheFile) {
  ASSERT_FALSE(std::filesystem::exists(config()));
  ui.click(*state, shell, "lang_en");
  EXPECT_EQ(state->settings.language, Language::en);
  EXPECT_TRUE(file_has("\"language\": \"en\""));
  ui.click(*state, shell, "lang_ru");
  EXPECT_EQ(state->settings.language, Language::ru);
  EXPECT_TRUE(file_has("\"language\": \"ru\""));
  // Nothing else of the card was saved with it.
  EXPECT_TRUE(file_has("\"gameDir\": \"/saved/rust\""));
}

TEST_F(SettingsScreen, MirrorButtonsSaveEvenTheSelectedOne) {
  state->settings.serverPort = "1234";
  state->settings.serverIp = "10.9.9.9";
  ASSERT_EQ(state->settings.mirror, Mirror::ru);
  ui.click(*state, shell, "mirror_ru");
  EXPECT_TRUE(file_has("\"mirror\": \"ru\""));
  EXPECT_TRUE(file_has("\"serverIp\": \"" + mirror_address(Mirror::ru) + "\""));
  EXPECT_TRUE(file_has("\"serverPort\": \"9080\""));
  ui.click(*state, shell, "mirror_nl");
  EXPECT_EQ(state->settings.mirror, Mirror::nl);
  EXPECT_EQ(state->settings.serverIp, mirror_address(Mirror::nl));
  EXPECT_TRUE(file_has("\"mirror\": \"nl\""));
}

TEST_F(SettingsScreen, ChoiceClickWithAFailingSaveStillApplies) {
  std::filesystem::create_directories(config());  // a folder where the file should be
  ui.click(*state, shell, "lang_en");
  EXPECT_EQ(state->settings.language, Language::en);
  EXPECT_FALSE(state->launch_error.has_value());
  EXPECT_EQ(state->screen, Screen::Settings);
}

TEST_F(SettingsScreen, SaveStoresTrimmedFieldsAndStartsAnUpdateCheck) {
  state->launch_error = "old launch error";
  state->game_folder_edit = "  /games/new rust \t";
  state->launch_options_edit = "  -nolog -high  ";
  world.run_jobs();
  const int runs = world.update_runs;
  ui.click(*state, shell, "save");
  EXPECT_EQ(state->screen, Screen::Main);
  EXPECT_FALSE(state->launch_error.has_value());
  EXPECT_EQ(state->settings.gameDir, "/games/new rust");
  EXPECT_EQ(state->settings.launchArgs, "-nolog -high");
  EXPECT_TRUE(file_has("\"gameDir\": \"/games/new rust\""));
  EXPECT_TRUE(file_has("\"launchArgs\": \"-nolog -high\""));
  EXPECT_TRUE(state->busy);
  world.run_jobs();
  EXPECT_EQ(world.update_runs, runs + 1);
  // The fields keep what the player typed.
  EXPECT_EQ(state->game_folder_edit, "  /games/new rust \t");
}

TEST_F(SettingsScreen, SaveWithAnEmptyFolderFieldStoresAnEmptyFolder) {
  state->game_folder_edit = "   ";
  ui.click(*state, shell, "save");
  EXPECT_EQ(state->settings.gameDir, "");
  EXPECT_TRUE(file_has("\"gameDir\": \"\""));
}

TEST_F(SettingsScreen, FailedSaveShowsTheErrorAndStays) {
  std::filesystem::create_directories(config());
  world.run_jobs();
  const int runs = world.update_runs;
  ui.click(*state, shell, "save");
  EXPECT_EQ(state->screen, Screen::Settings);
  ASSERT_TRUE(state->launch_error.has_value());
  EXPECT_TRUE(state->launch_error->starts_with("Не удалось сохранить ")) << *state->launch_error;
  EXPECT_FALSE(state->busy);
  world.run_jobs();
  EXPECT_EQ(world.update_runs, runs);
}

TEST_F(SettingsScreen, BackRestoresTheSavedFields) {
  struct Case {
    std::string saved_dir;
    std::optional<std::string> detected;
    std::string expected;
  };
  const Case cases[] = {
      {"/saved/rust", std::string("/detected"), "/saved/rust"},
      {"", std::string("/detected"), "/detected"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    state->screen = Screen::Settings;
    state->settings.gameDir = c.saved_dir;
    state->detected_game_folder = c.detected;
    state->game_folder_edit = "/typed/but/not/saved";
    state->launch_options_edit = "-typed";
    state->launch_error = "kept";
    ui.click(*state, shell, "back");
    EXPECT_EQ(state->screen, Screen::Main);
    EXPECT_EQ(state->game_folder_edit, c.expected);
    EXPECT_EQ(state->launch_options_edit, "-nolog");
    EXPECT_EQ(state->launch_error, std::optional<std::string>("kept"));
    EXPECT_FALSE(std::filesystem::exists(config()));
  }
}

TEST_F(SettingsScreen, BrowseFillsTheFolderAndCancelChangesNothing) {
  state->game_folder_edit = "/before";
  picked.reset();
  ui.click(*state, shell, "browse");
  EXPECT_EQ(state->game_folder_edit, "/before");
  picked = u8path("/picked/Игры/Rust");
  ui.click(*state, shell, "browse");
  EXPECT_EQ(state->game_folder_edit, display_path(u8path("/picked/Игры/Rust")));
  EXPECT_EQ(state->screen, Screen::Settings);
}

TEST_F(SettingsScreen, TypingGoesStraightIntoTheField) {
  state->launch_options_edit.clear();
  ui.click(*state, shell, "##launch_options");
  ui.type(*state, shell, "-high ");
  ui.type(*state, shell, "-nolog");
  EXPECT_EQ(state->launch_options_edit, "-high -nolog");
  EXPECT_EQ(state->settings.launchArgs, "-nolog");  // not saved yet
}

TEST_F(SettingsScreen, LogoLeavesWithoutSavingOrDiscarding) {
  state->game_folder_edit = "/unsaved";
  ui.click(*state, shell, "logo");
  EXPECT_EQ(state->screen, Screen::Main);
  EXPECT_EQ(state->game_folder_edit, "/unsaved");
  EXPECT_FALSE(std::filesystem::exists(config()));
  ui.click(*state, shell, "gear");
  EXPECT_EQ(state->screen, Screen::Settings);
  EXPECT_EQ(state->game_folder_edit, "/unsaved");
}

TEST_F(SettingsScreen, DetectedFolderAddsItsLine) {
  state->detected_game_folder.reset();
  const float without = ui.area(*state, shell, "##launch_options")->min.y;
  state->detected_game_folder = "/detected/rust";
  const float with = ui.area(*state, shell, "##launch_options")->min.y;
  EXPECT_FLOAT_EQ(with - without, 4 + 11);
}

TEST_F(SettingsScreen, CardRowsKeepTheirSpacing) {
  const Rect ru = *ui.area(*state, shell, "lang_ru");
  const Rect en = *ui.area(*state, shell, "lang_en");
  EXPECT_FLOAT_EQ(en.min.x, ru.max.x + 8);
  EXPECT_GE(ru.width(), 48);
  EXPECT_GE(ru.height(), 32);
  const Rect field = *ui.area(*state, shell, "##game_folder");
  const Rect browse = *ui.area(*state, shell, "browse");
  EXPECT_FLOAT_EQ(browse.width(), 88);
  EXPECT_FLOAT_EQ(browse.min.x, field.max.x + 8);
  EXPECT_FLOAT_EQ(field.height(), 40);
  // The card's content is 620 - 34 wide.
  EXPECT_FLOAT_EQ(browse.max.x - field.min.x, 620 - 34);
  const Rect save = *ui.area(*state, shell, "save");
  const Rect back = *ui.area(*state, shell, "back");
  EXPECT_GE(save.width(), 110);
  EXPECT_FLOAT_EQ(back.width(), 96);
  EXPECT_FLOAT_EQ(back.min.x, save.max.x + 8);
}

}  // namespace
}  // namespace kest
