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

// Drives the settings screen by clicking controls by name, then compares three places that may
// differ: the edit fields, state->settings and the JSON text on disk. SetUp ends the first update
// check, replaces the folder picker and opens the screen through the gear, so test bodies start
// idle on Settings with no config file yet. Language and mirror buttons write at once, Save writes
// the trimmed fields, and Back and the logo write nothing. The picker hook is shared by the whole
// process, so TearDown puts back the copy taken at construction. A separate test measures the card
// itself.
class SettingsScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Given to the launcher in memory, not through a file, so a config.json found later was
    // written by a click.
    world.settings.gameDir = "/saved/rust";
    world.settings.launchArgs = "-nolog";
    state = make_app_state(world.services(), "KEST RUST — Launcher 1.2.5");
    // The first update check has finished without error.
    state->progress_rx.reset();
    state->busy = false;
    state->last_run_ok = true;
    // Stands in for the system dialog and returns whatever picked holds at that moment; an empty
    // value is a cancelled dialog. It captures the fixture, so it must not outlive the test.
    window_system().pick_folder = [this] { return picked; };
    // A first frame lays out the main screen, so there is a gear to click.
    ui.frame(*state, shell);
    ui.click(*state, shell, "gear");
    ASSERT_EQ(state->screen, Screen::Settings);
  }
  void TearDown() override { window_system() = saved_hooks; }

  std::filesystem::path config() const { return dir.path() / "KestLauncher" / "config.json"; }
  std::string saved() const { return test::read_file(config()); }
  // A plain substring search, so the expected text has to match the writer's spacing, with one
  // space after the colon.
  bool file_has(const std::string& member) const { return saved().find(member) != std::string::npos; }

  // Has to stay ahead of local, whose initialiser uses this folder's path.
  test::TempDir dir;
  test::ScopedEnv local{"LOCALAPPDATA", path_utf8(dir.path())};
  // Copied while the fixture is built, before SetUp replaces the picker.
  WindowSystem saved_hooks = window_system();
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
  // Deliberately wrong address and port: clicking the mirror that is already selected must still
  // rewrite both, which a check for "no change" would skip.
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
  // Opening the path for writing fails when a directory has its name, which gives a save error
  // without touching permissions.
  std::filesystem::create_directories(config());  // a folder where the file should be
  ui.click(*state, shell, "lang_en");
  EXPECT_EQ(state->settings.language, Language::en);
  // A failed save from a choice button is silent: the language applies for this session, with no
  // message. The Save button reports the same failure.
  EXPECT_FALSE(state->launch_error.has_value());
  EXPECT_EQ(state->screen, Screen::Settings);
}

TEST_F(SettingsScreen, SaveStoresTrimmedFieldsAndStartsAnUpdateCheck) {
  // Set so that the test can see a successful save clear it.
  state->launch_error = "old launch error";
  state->game_folder_edit = "  /games/new rust \t";
  state->launch_options_edit = "  -nolog -high  ";
  // Finishes the first check's queued job, so the extra run counted below can come only from Save.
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
  // Blanks trim down to an empty string, which is accepted and stored as such rather than refused.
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
  // The update check depends on a successful save: after a failure the state stays idle and no job
  // is queued.
  EXPECT_FALSE(state->busy);
  world.run_jobs();
  EXPECT_EQ(world.update_runs, runs);
}

TEST_F(SettingsScreen, BackRestoresTheSavedFields) {
  // The order of choice for the folder field: the saved folder, then the detected one, then
  // nothing.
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
    // Back leaves for the main screen, so the next case has to reopen the settings itself.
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
    // Unlike Save, Back leaves an existing launch error in place.
    EXPECT_EQ(state->launch_error, std::optional<std::string>("kept"));
    EXPECT_FALSE(std::filesystem::exists(config()));
  }
}

TEST_F(SettingsScreen, BrowseFillsTheFolderAndCancelChangesNothing) {
  state->game_folder_edit = "/before";
  picked.reset();
  ui.click(*state, shell, "browse");
  EXPECT_EQ(state->game_folder_edit, "/before");
  // Cyrillic in the path checks that a picked folder survives the conversion to the field's UTF-8
  // text.
  picked = u8path("/picked/Игры/Rust");
  ui.click(*state, shell, "browse");
  EXPECT_EQ(state->game_folder_edit, display_path(u8path("/picked/Игры/Rust")));
  EXPECT_EQ(state->screen, Screen::Settings);
}

TEST_F(SettingsScreen, TypingGoesStraightIntoTheField) {
  // Emptied first, because the field starts with the saved "-nolog" and the test compares the
  // whole text.
  state->launch_options_edit.clear();
  ui.click(*state, shell, "##launch_options");
  ui.type(*state, shell, "-high ");
  // No second click: the field has to keep the focus and its caret between the two pieces of
  // typing.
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
  // Reopening through the gear does not reload the fields from the settings, so the unsaved text
  // is still there. Back is the way to discard it.
  ui.click(*state, shell, "gear");
  EXPECT_EQ(state->screen, Screen::Settings);
  EXPECT_EQ(state->game_folder_edit, "/unsaved");
}

TEST_F(SettingsScreen, DetectedFolderAddsItsLine) {
  state->detected_game_folder.reset();
  // The launch options field sits below the detected-folder line, so its shift measures that line:
  // a gap of 4 and 11 points of text, 15 in all.
  const float without = ui.area(*state, shell, "##launch_options")->min.y;
  state->detected_game_folder = "/detected/rust";
  const float with = ui.area(*state, shell, "##launch_options")->min.y;
  EXPECT_FLOAT_EQ(with - without, 4 + 11);
}

TEST_F(SettingsScreen, CardRowsKeepTheirSpacing) {
  const Rect ru = *ui.area(*state, shell, "lang_ru");
  const Rect en = *ui.area(*state, shell, "lang_en");
  EXPECT_FLOAT_EQ(en.min.x, ru.max.x + 8);
  // Lower bounds instead of exact sizes, because a button may grow with its label.
  EXPECT_GE(ru.width(), 48);
  EXPECT_GE(ru.height(), 32);
  const Rect field = *ui.area(*state, shell, "##game_folder");
  const Rect browse = *ui.area(*state, shell, "browse");
  EXPECT_FLOAT_EQ(browse.width(), 88);
  // The field takes what the row leaves: 586 - 88 - 8 = 490 points.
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

namespace kest {
namespace {

// The card in both languages, at 100 % and 150 %, with and without the
// detected-folder line and with both option sections open: it fits, or it
// scrolls in its own area, the bar beside the card, and its bottom edge shows
// at the end of the scroll.
TEST(SettingsCard, FitsOrScrollsBesideTheCardWithItsBottomEdgeVisible) {
  struct Case {
    float scale;
    Language language;
    bool detected;
    bool sections_open;
  };
  std::vector<Case> cases;
  // Twelve cases: two scales, two languages and three variants. Variant 0 is the plain card, 1
  // adds the detected folder, and 2 adds the open sections on top of that.
  for (float scale : {1.0f, 1.5f})
    for (Language language : {Language::ru, Language::en})
      for (int extra = 0; extra < 3; ++extra) cases.push_back({scale, language, extra >= 1, extra == 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << (c.language == Language::en ? " en" : " ru")
                                    << (c.detected ? " detected" : "") << (c.sections_open ? " open" : ""));
    // Everything is built anew for each case, since the harness takes its scale at construction
    // and a scroll position must not carry over.
    test::World world;
    test::FakeShell shell;
    shell.scale = c.scale;
    test::HeadlessUi ui(c.scale);
    auto state = make_app_state(world.services(), "t");
    state->settings.language = c.language;
    if (c.detected) state->detected_game_folder = "C:\\Games\\KEST RUST";
    state->guide_open = c.sections_open;
    state->full_list_open = c.sections_open;
    state->screen = Screen::Settings;
    ui.frame(*state, shell);
    // A distance far beyond the card's height, so the view stops at the end of the scroll whatever
    // the case.
    ui.scroll(*state, shell, ImVec2(400, 300), -200);
    // The card's fill and the scroll bar of the last frame.
    float card_left = 1e9f, card_right = 0, card_bottom = 0;
    // Starting values are inverted so that the first matching vertex replaces them. A bar_right
    // still at 0 afterwards means that no scroll bar was drawn.
    float bar_left = 1e9f, bar_right = 0;
    // This is the grab's resting colour. The pointer stays over the card at (400, 300), so the bar
    // is not drawn in its hovered colour.
    const ImU32 grab = ImGui::GetColorU32(ImGuiCol_ScrollbarGrab);
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        // The height limit keeps anything of the same fill at the top of the window from
        // stretching the measured card.
        if (v.col == CARD_FILL && v.pos.y > 44) {
          card_left = std::min(card_left, v.pos.x);
          card_right = std::max(card_right, v.pos.x);
          card_bottom = std::max(card_bottom, v.pos.y);
        }
        if (v.col == grab) {
          bar_left = std::min(bar_left, v.pos.x);
          bar_right = std::max(bar_right, v.pos.x);
        }
      }
    const Rect* save = logged_hit_area("save");
    ASSERT_NE(save, nullptr);
    EXPECT_GT(card_bottom, save->max.y) << "the card closes below its buttons";
    EXPECT_LE(card_bottom + 1, 560.0f) << "its bottom edge is in view";
    EXPECT_NEAR(card_right - card_left, 620, 2);
    // Conditional because a closed card with the detected line may fit or scroll; if a bar exists,
    // it must stand right of the card and end within 17 points of it.
    if (bar_right > 0) {
      EXPECT_GE(bar_left, card_right) << "the bar is beside the card";
      EXPECT_LE(bar_right, card_right + 8 + 8 + 1) << "and not detached from it";
    }
    if (c.sections_open) {
      EXPECT_GT(bar_right, 0) << "the open sections need the scroll";
    }
    if (!c.detected && !c.sections_open) {
      EXPECT_EQ(bar_right, 0) << "the closed card fits";
    }
  }
}

}  // namespace
}  // namespace kest
