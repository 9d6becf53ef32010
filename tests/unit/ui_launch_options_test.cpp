// Launch-option aids: RAM hint, recommended and current presets, Clear, and the two
// sections of which at most one is open.
#include <gtest/gtest.h>

#include "app/launch_options.h"
#include "app/theme.h"
#include "ui_harness.h"

namespace kest {
namespace {

// Checks the preset logic first as plain function calls, then the same rules through the drawn
// Settings screen. The plain tests cover which preset a memory size selects, the hint text, how
// the field is matched to a preset, and a button's look. The fixture then builds an application
// state over fake services reporting 16 GiB, and its tests set the field or click by id and read
// back state, hit areas and vertex colours from the last frame.
TEST(LaunchPresets, RecommendationFollowsMemory) {
  struct Case {
    bool known;
    std::uint64_t gib;
    std::size_t preset;
  };
  // The cases sit on both sides of each boundary: 4 gives preset 0, 5 and 7 give 1, 8 gives 2.
  // When the size is not known the figure is ignored, so 64 still gives 1.
  const Case cases[] = {{false, 0, 1}, {false, 64, 1}, {true, 1, 0}, {true, 3, 0}, {true, 4, 0},
                        {true, 5, 1},  {true, 7, 1},   {true, 8, 2}, {true, 15, 2}, {true, 128, 2}};
  for (const Case& c : cases) EXPECT_EQ(recommended_preset(c.known, c.gib), c.preset) << c.known << " " << c.gib;
}

// The wording changes between 4 and 5 like the recommendation, and an unknown size gives a neutral
// line without a figure.
TEST(LaunchPresets, RamHintNamesTheFigure) {
  EXPECT_EQ(ram_hint(true, 15, Language::ru), "Обнаружено ~15 ГБ ОЗУ — можно «Макс FPS» или «6–8 ГБ».");
  EXPECT_EQ(ram_hint(true, 15, Language::en), "Detected ~15 GB RAM — try “Max FPS” or “6–8 GB”.");
  EXPECT_EQ(ram_hint(true, 4, Language::en), "Detected ~4 GB RAM — prefer “4 GB” (stutters possible).");
  EXPECT_EQ(ram_hint(true, 5, Language::ru), "Обнаружено ~5 ГБ ОЗУ — рекомендуем «6–8 ГБ».");
  EXPECT_EQ(ram_hint(false, 0, Language::ru), "Пресеты по ОЗУ — нажми, чтобы подставить:");
  EXPECT_EQ(ram_hint(false, 0, Language::en), "RAM presets — click to apply:");
}

TEST(LaunchPresets, CurrentPresetComparesTheTrimmedField) {
  const std::string second(LAUNCH_PRESETS[1].options);
  EXPECT_EQ(current_preset(second), 1u);
  EXPECT_EQ(current_preset(second + " "), 1u);
  EXPECT_EQ(current_preset("\t " + second + "\n"), 1u);
  std::string without_high = second;
  // The six characters include the leading space, so the remaining options stay single-spaced and
  // only the missing option prevents a match.
  without_high.erase(without_high.find(" -high"), 6);
  EXPECT_EQ(current_preset(without_high), std::nullopt);
  EXPECT_EQ(current_preset(""), std::nullopt);
  EXPECT_EQ(current_preset(std::string(LAUNCH_PRESETS[2].options)), 2u);
  // Single spaces only: a doubled space is another string.
  EXPECT_EQ(current_preset("-window-mode  exclusive -nolog -gc.buffer 256 -force-d3d11"), std::nullopt);
}

// The two flags act separately: being current decides the fill even when the preset is also
// recommended, while being recommended alone adds the first hover line.
TEST(LaunchPresets, LookByState) {
  const std::string opts(LAUNCH_PRESETS[0].options);
  const PresetLook both = preset_look(0, true, true, Language::en);
  EXPECT_EQ(both.fill, SELECTED_FILL);
  EXPECT_EQ(both.label, WHITE);
  EXPECT_EQ(both.hover, "Recommended for this PC\n" + opts);
  const PresetLook current = preset_look(0, true, false, Language::ru);
  EXPECT_EQ(current.fill, SELECTED_FILL);
  EXPECT_EQ(current.label, WHITE);
  EXPECT_EQ(current.hover, opts);
  const PresetLook recommended = preset_look(0, false, true, Language::ru);
  EXPECT_EQ(recommended.fill, RECOMMENDED_FILL);
  EXPECT_EQ(recommended.label, WHITE);
  EXPECT_EQ(recommended.hover, "Рекомендуется для этого ПК\n" + opts);
  const PresetLook neither = preset_look(0, false, false, Language::ru);
  EXPECT_EQ(neither.fill, FILL_FAINT);
  EXPECT_EQ(neither.label, TEXT_MUTED);
  EXPECT_EQ(neither.hover, opts);
}

class LaunchAids : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ull suffix matters: 16 shifted by 30 does not fit a 32-bit int.
    world.memory = 16ull << 30;
    state = make_app_state(world.services(), "title");
    state->screen = Screen::Settings;
    // Hit areas exist only after a frame has been drawn.
    ui.frame(*state, shell);
  }
  // Members are destroyed in reverse order, so the state goes before the services and the ImGui
  // context.
  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
  std::unique_ptr<AppState> state;
};

// Button ids count from one and the preset array from zero, so "preset3" is index 2.
TEST_F(LaunchAids, PresetClickReplacesTheField) {
  state->launch_options_edit = "-my -own -options";
  ui.click(*state, shell, "preset1");
  EXPECT_EQ(state->launch_options_edit, LAUNCH_PRESETS[0].options);
  ui.click(*state, shell, "preset3");
  EXPECT_EQ(state->launch_options_edit, LAUNCH_PRESETS[2].options);
}

TEST_F(LaunchAids, PresetButtonsShowCurrentAndRecommended) {
  // 16 GiB: the third is recommended; the field holds the first.
  state->launch_options_edit = std::string(LAUNCH_PRESETS[0].options) + " ";
  // Rectangles are copied because each lookup draws another frame. The counts below read only the
  // last frame, so they rely on the three lookups leaving the scroll position alike.
  const Rect p1 = *ui.area(*state, shell, "preset1");
  const Rect p2 = *ui.area(*state, shell, "preset2");
  const Rect p3 = *ui.area(*state, shell, "preset3");
  EXPECT_GT(test::count_vertices(SELECTED_FILL, p1), 0);
  EXPECT_GT(test::count_vertices(FILL_FAINT, p2), 0);
  EXPECT_GT(test::count_vertices(RECOMMENDED_FILL, p3), 0);
  EXPECT_EQ(test::count_vertices(SELECTED_FILL, p3), 0);
  EXPECT_FLOAT_EQ(p2.min.x, p1.max.x + 8);
}

TEST_F(LaunchAids, ClearAppearsForASingleSpaceAndEmptiesTheField) {
  state->launch_options_edit.clear();
  // The lookup draws a frame before searching, so the edit made just above is already reflected.
  EXPECT_EQ(ui.area(*state, shell, "clear"), nullptr);
  state->launch_options_edit = " ";
  ASSERT_NE(ui.area(*state, shell, "clear"), nullptr);
  ui.click(*state, shell, "clear");
  EXPECT_EQ(state->launch_options_edit, "");
  EXPECT_EQ(ui.area(*state, shell, "clear"), nullptr);
}

TEST_F(LaunchAids, TheTwoSectionsAreNeverOpenTogether) {
  // The gap between the guide's header and the full list's header shows whether
  // the guide's body is drawn (the scroll position does not change it).
  auto gap = [&] {
    // This lookup must come first: it may scroll, and the guide's header is then read from the
    // same final frame without drawing another.
    const float full_top = ui.area(*state, shell, "args_full")->min.y;
    return full_top - logged_hit_area("args_guide")->max.y;
  };
  EXPECT_FLOAT_EQ(gap(), 4);
  ui.click(*state, shell, "args_guide");
  EXPECT_TRUE(state->guide_open);
  EXPECT_FALSE(state->full_list_open);
  EXPECT_GT(gap(), 100);

  // Opening the full list closes the guide in the same frame.
  ui.click(*state, shell, "args_full");
  EXPECT_TRUE(state->full_list_open);
  EXPECT_FALSE(state->guide_open);
  EXPECT_FLOAT_EQ(gap(), 4);  // the guide shows no body

  ui.click(*state, shell, "args_guide");
  EXPECT_TRUE(state->guide_open);
  EXPECT_FALSE(state->full_list_open);
  // Clicking the open header again closes it and opens nothing else, so both sections may be
  // closed.
  ui.click(*state, shell, "args_guide");
  EXPECT_FALSE(state->guide_open);
  EXPECT_FALSE(state->full_list_open);
}

}  // namespace
}  // namespace kest
