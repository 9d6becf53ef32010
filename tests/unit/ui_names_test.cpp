// Every name readable: folder paths in each script a player's machine may hold
// are drawn from real glyphs, in the game-folder field, the detected-folder line,
// the launch-error line and the footer's status line, never as the toolkit's "?".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fonts.h"
#include "ui_harness.h"

namespace kest {
namespace {

// Vertices of the last frame that are the top-left corner of a fallback glyph
// ("?") of the fonts that draw names. No text of the window holds a "?" itself.
int fallback_corners() {
  std::vector<ImVec2> corners;
  for (float size : {11.0f, 13.0f, 14.0f}) {
    const ImFontGlyph* g = font(Family::segoe, size)->FallbackGlyph;
    if (g != nullptr) corners.emplace_back(g->U0, g->V0);
  }
  int n = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      for (const ImVec2& c : corners)
        if (v.uv.x == c.x && v.uv.y == c.y) ++n;
  return n;
}

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    state = make_app_state(world.services(), "KEST RUST — Launcher 1.2.5");
    state->progress_rx.reset();
    state->busy = false;
  }

  // Draws the path everywhere a name shows and counts "?" on both screens.
  int question_marks(const std::string& path) {
    state->game_folder_edit = path;
    state->detected_game_folder = path;
    state->launch_error = "Не удалось создать " + path + ": Отказано в доступе";
    state->progress.status = "Не удалось записать " + path;
    state->progress.error = state->progress.status;
    state->screen = Screen::Main;
    ui.frame(*state, shell);
    int n = fallback_corners();
    state->screen = Screen::Settings;
    ui.frame(*state, shell);
    n += fallback_corners();
    return n;
  }

  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
  std::unique_ptr<AppState> state;
};

TEST_F(Names, APathInEachScriptIsDrawnWithoutTheFallbackMark) {
  const char* paths[] = {
      "C:\\Ігри\\Ґанок Єви\\їжак",                      // Ukrainian
      "D:\\Гульні\\Ўладзімір",                           // Belarusian
      "D:\\Ойындар\\Қаңғыру ұлы Өмір Үй һ",             // Kazakh
      "C:\\Jocuri\\Școală Țară",                        // Romanian
      "C:\\Oyunlar\\Doğu Işık ığ",                      // Turkish
      "C:\\Gry\\Łódź Żółć",                             // Polish
      "C:\\Παιχνίδια\\Ελληνικά",                        // Greek
      "C:\\Игре\\ЂЉЊЋЏ ЃЅЌ",                            // Serbian, Macedonian
      "C:\\Games\\ƀǅǈǋǝ Ԁԁ",                            // Latin Extended-B, Cyrillic supplement
      "C:\\Games № 1\\€ ₽ ₴ ₸ ™ ℃ ← ↑ ≤ ≠ ∞",          // signs
  };
  for (const char* path : paths) EXPECT_EQ(question_marks(path), 0) << path;
}

TEST_F(Names, ACharacterNoFaceHasStillShowsTheMark) {
  // The check above sees the mark when there is one: CJK is in neither face.
  EXPECT_GT(question_marks("C:\\游戏\\Rust"), 0);
}

}  // namespace
}  // namespace kest
