// The main screen, driven headlessly: real frames of the window at 1020 x 580 with
// a simulated pointer.
#include <gtest/gtest.h>

#include "app/fonts.h"
#include "app/main_screen.h"
#include "app/texts.h"
#include "ui_harness.h"

namespace kest {
namespace {

using test::centre_of;
using test::count_vertices;

// Checks the main screen by setting AppState fields, drawing frames or sending clicks, then
// reading back vertex colours, logged hit areas and the fake world's counters. A colour counted
// inside a rectangle tells which look was drawn, and a missing hit area tells that there is
// nothing to point at. The rectangles come from main_layout over kContent, so clicks and counts
// land where the current state puts things. Work started by a click is counted after run_jobs has
// carried it out. The tests without the fixture pin the numbers behind the stepper, ping colours
// and progress bar.
const Rect kContent{ImVec2(100, 44), ImVec2(992, 560)};

class MainScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new state is already busy with its first update check, so a test that needs an idle
    // launcher has to end that run by hand.
    state = make_app_state(world.services(), "KEST RUST — Launcher 1.2.5");
    ui.frame(*state, shell);
  }
  // A finished run without error: Play is enabled.
  void finish_run_ok() {
    // Dropping the receiver detaches the state from the run in progress, so later frames have no
    // run to read from and the values a test sets by hand stay put.
    state->progress_rx.reset();
    state->busy = false;
    state->last_run_ok = true;
  }
  // Computed afresh from the current state at each call. A rectangle kept from an earlier call
  // does not follow later changes.
  MainLayout layout() const { return main_layout(*state, kContent); }

  // The order matters: members are destroyed in reverse, so the state goes first, while the world
  // whose services it was built with still exists.
  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
  std::unique_ptr<AppState> state;
};

TEST_F(MainScreen, PlayIsDisabledWhileBusyAndAfterAFailedRun) {
  ASSERT_TRUE(state->busy);  // the first update check is running
  // Aimed by position, because a disabled Play logs no area that could be looked up by name.
  ui.click(*state, shell, centre_of(layout().play));
  EXPECT_TRUE(world.launches.empty());
  EXPECT_EQ(logged_hit_area("play"), nullptr);  // it does not even sense the pointer
  EXPECT_GT(count_vertices(PLAY_DISABLED_FILL, layout().play), 0);

  // Being idle is not enough: with busy false and last_run_ok false, Play must still refuse the
  // click.
  state->progress_rx.reset();
  state->busy = false;
  state->last_run_ok = false;  // the run failed
  ui.click(*state, shell, centre_of(layout().play));
  EXPECT_TRUE(world.launches.empty());
  EXPECT_EQ(shell.closes, 0);
}

TEST_F(MainScreen, PlayLaunchesWithTheFieldsAndClosesTheWindow) {
  finish_run_ok();
  // The outer spaces are there to show that Play hands over the edit fields exactly as typed,
  // neither trimmed nor taken from the saved settings.
  state->game_folder_edit = "  D:\\Rust  ";
  state->launch_options_edit = "-nolog ";
  ui.click(*state, shell, centre_of(layout().play));
  ASSERT_EQ(world.launches.size(), 1u);
  EXPECT_EQ(world.launches[0].game_folder, "  D:\\Rust  ");
  EXPECT_EQ(world.launches[0].launch_options, "-nolog ");
  EXPECT_EQ(shell.closes, 1);
  EXPECT_FALSE(state->launch_error.has_value());
}

TEST_F(MainScreen, PlayErrorStaysOnScreenUnderTheMainRow) {
  finish_run_ok();
  // An older message is set first, so the test passes only if the new failure replaces it.
  state->launch_error = "an older error";
  world.launch_result = fail("Не найден /games/rust/RustClient.exe");
  ui.click(*state, shell, centre_of(layout().play));
  EXPECT_EQ(shell.closes, 0);
  ASSERT_TRUE(state->launch_error.has_value());
  EXPECT_EQ(*state->launch_error, "Не найден /games/rust/RustClient.exe");
  // One more frame, so that the error set by the click is certainly part of what is counted below.
  ui.frame(*state, shell);
  const MainLayout m = layout();
  EXPECT_GT(count_vertices(ERROR_COLOUR, ImVec2(m.top.min.x, m.error_top), ImVec2(m.top.max.x, m.error_top + 16)), 0);
}

TEST_F(MainScreen, FailedStartUpCheckShowsADimLineThatNeverBlocksPlay) {
  finish_run_ok();
  const MainLayout m = layout();
  // Taken once, before there is any message, and reused below. The first message must therefore
  // appear at error_top without moving it.
  const ImVec2 line_min(m.top.min.x, m.error_top), line_max(m.top.max.x, m.error_top + 16);
  ui.frame(*state, shell);
  // The zero baseline proves that dim vertices found here later belong to the message and not to
  // something drawn there anyway.
  EXPECT_EQ(count_vertices(TEXT_DIM, line_min, line_max), 0);
  EXPECT_EQ(self_update_line(*state), "");

  state->self_update_skipped = "Ошибка загрузки лаунчера: md5 не совпал";
  ui.frame(*state, shell);
  EXPECT_GT(count_vertices(TEXT_DIM, line_min, line_max), 0);
  EXPECT_EQ(count_vertices(ERROR_COLOUR, line_min, line_max), 0);  // not an error in red
  // The lead-in follows the language; the reason stays as the check wrote it.
  EXPECT_EQ(self_update_line(*state), "Лаунчер не обновился: Ошибка загрузки лаунчера: md5 не совпал");
  state->settings.language = Language::en;
  EXPECT_EQ(self_update_line(*state), "The launcher did not update itself: Ошибка загрузки лаунчера: md5 не совпал");

  // With a launch error the line moves below it.
  state->launch_error = "Не найден /games/rust/RustClient.exe";
  ui.frame(*state, shell);
  EXPECT_GT(count_vertices(ERROR_COLOUR, line_min, line_max), 0);
  EXPECT_EQ(count_vertices(TEXT_DIM, line_min, line_max), 0);
  // The error keeps the first 16 points, and the dim line is looked for from 18 to 40 points below
  // error_top.
  EXPECT_GT(count_vertices(TEXT_DIM, ImVec2(m.top.min.x, m.error_top + 18), ImVec2(m.top.max.x, m.error_top + 40)), 0);

  // Play still launches.
  ui.click(*state, shell, centre_of(layout().play));
  // Both messages are set at this point, so neither a past launch error nor a skipped self-update
  // disables Play.
  EXPECT_EQ(world.launches.size(), 1u);
}

TEST_F(MainScreen, ALongStartUpCheckReasonKeepsOneLine) {
  finish_run_ok();
  // The two fillers alone are 100 characters, enough to overrun the row and force the text to be
  // shortened instead of wrapped.
  state->self_update_skipped = std::string("Не удалось записать ") + std::string(40, 'x') + "/очень/длинный/путь/" +
                               std::string(60, 'y') + "/kestlauncher.exe.new: Отказано в доступе";
  ui.frame(*state, shell);
  const Rect* line = logged_hit_area("self_update_skipped");
  ASSERT_NE(line, nullptr);
  EXPECT_LE(line->width(), layout().top.width());
  EXPECT_FLOAT_EQ(line->height(), 14);
}

TEST_F(MainScreen, PlayHoverRaisesTheButtonOnePoint) {
  finish_run_ok();
  ui.frame(*state, shell);
  const Rect play = layout().play;
  // Four spare points above and below, so the button stays inside the searched area when it rises.
  const Rect around{ImVec2(play.min.x, play.min.y - 4), ImVec2(play.max.x, play.max.y + 4)};
  // The resting top is found by the white fill and the raised top by the hover fill, since the two
  // looks do not share a colour.
  const float resting_top = test::top_of(WHITE, around);
  ui.move(*state, shell, centre_of(play));
  EXPECT_NEAR(test::top_of(PLAY_HOVER_FILL, around), resting_top - 1, 0.01);
  // The label has its own colour, so zero white vertices means that the resting fill is gone, not
  // painted over.
  EXPECT_EQ(count_vertices(WHITE, around), 0);
}

TEST_F(MainScreen, VerifyIsIgnoredWhileBusyAndStartsAVerificationOtherwise) {
  ASSERT_TRUE(state->busy);
  // Runs the queued first check now, so that the count taken next is settled and any later
  // increase comes from the clicks.
  world.run_jobs();
  const int updates = world.update_runs;
  ui.click(*state, shell, "verify");
  world.run_jobs();
  EXPECT_EQ(world.verification_runs, 0);
  EXPECT_EQ(state->progress.status, "Проверка обновлений...");

  finish_run_ok();
  ui.click(*state, shell, "verify");
  world.run_jobs();
  EXPECT_EQ(world.verification_runs, 1);
  // Verification has its own counter; an unchanged update count shows that the click did not start
  // an ordinary update as well.
  EXPECT_EQ(world.update_runs, updates);
  EXPECT_TRUE(state->busy);
  EXPECT_EQ(state->progress.status, "Проверка файлов...");
  EXPECT_EQ(state->progress.stage, Stage::VerifyingFiles);
}

TEST_F(MainScreen, WhileTheGameRunsNeitherPlayNorUpdateIsOfferedAndTheLineSaysWhy) {
  finish_run_ok();
  // A finished run with two files still to fetch is what makes the screen offer the update button
  // next to an enabled Play.
  state->progress.finished = true;
  state->progress.files_to_fetch = 2;
  state->progress.status = "Не удалось обновить 2 файла";
  state->progress.error = state->progress.status;
  ui.frame(*state, shell);
  // Both buttons must exist beforehand, otherwise their absence further down would prove nothing
  // about the running game.
  ASSERT_NE(logged_hit_area("update_run"), nullptr);
  ASSERT_NE(logged_hit_area("play"), nullptr);
  world.run_jobs();
  const int updates = world.update_runs;

  world.running_games = {"/games/rust"};
  // The running game is noticed by a timed probe, so the clock has to move one full interval
  // before frame_tick looks again.
  world.now += GAME_PROBE_INTERVAL;
  frame_tick(*state);
  ui.click(*state, shell, centre_of(layout().play));
  EXPECT_TRUE(world.launches.empty());
  EXPECT_EQ(shell.closes, 0);
  EXPECT_EQ(logged_hit_area("play"), nullptr);
  EXPECT_GT(count_vertices(PLAY_DISABLED_FILL, layout().play), 0);
  EXPECT_EQ(logged_hit_area("update_run"), nullptr);
  // The line is the game's, in the muted colour, not the last run's error.
  const MainLayout m = layout();
  const Rect line{ImVec2(m.bar.min.x, m.status_top - 1), ImVec2(m.bar.max.x, m.status_top + 18)};
  // The progress still holds its error text, so no red here means that the game's line takes
  // precedence over it.
  EXPECT_EQ(count_vertices(ERROR_COLOUR, line), 0);
  EXPECT_GT(count_vertices(TEXT_MUTED, line), 0);
  EXPECT_EQ(footer_status(*state), tr(text_game_running, Language::ru));
  ui.click(*state, shell, "verify");
  world.run_jobs();
  EXPECT_EQ(world.verification_runs, 0);
  EXPECT_EQ(world.update_runs, updates);

  // With the game gone, the next due probe starts an update without a click, which accounts for
  // exactly one extra run.
  world.running_games.clear();
  world.now += GAME_PROBE_INTERVAL;
  frame_tick(*state);
  world.run_jobs();
  EXPECT_EQ(world.update_runs, updates + 1);
}

TEST_F(MainScreen, FactArrowsWrapAround) {
  const MainLayout m = layout();
  EXPECT_EQ(state->fact_index, 0u);
  // The step back from 0 lands on 7, the last of eight facts; the step forward from 7 returns to
  // 0. The arrow rectangles are reused, so they must not move with the fact shown.
  ui.click(*state, shell, centre_of(m.prev));
  EXPECT_EQ(state->fact_index, 7u);
  ui.click(*state, shell, centre_of(m.next));
  EXPECT_EQ(state->fact_index, 0u);
  ui.click(*state, shell, centre_of(m.next));
  EXPECT_EQ(state->fact_index, 1u);
  state->fact_index = 7;
  ui.click(*state, shell, centre_of(m.next));
  EXPECT_EQ(state->fact_index, 0u);
}

TEST_F(MainScreen, StepperShowsAFailedVerificationInRed) {
  state->progress_rx.reset();
  state->busy = false;
  // VerifyingFiles is the step at index 3. Steps 0 to 2 are done and white, 3 carries the error in
  // red, and 4 is still ahead and dim.
  state->progress.stage = Stage::VerifyingFiles;
  state->progress.error = "2 файла не совпадают";
  state->progress.status = "2 файла не совпадают";
  ui.frame(*state, shell);
  const MainLayout m = layout();
  for (std::size_t i = 0; i < 5; ++i) {
    const Rect& step = m.steps[i];
    const int red = count_vertices(ERROR_COLOUR, step);
    const int white = count_vertices(WHITE, step);
    const int dim = count_vertices(TEXT_DIM, step);
    if (i < 3) {
      EXPECT_GT(white, 0) << i;
      EXPECT_EQ(red, 0) << i;
    } else if (i == 3) {
      EXPECT_GT(red, 0) << i;
      EXPECT_EQ(white, 0) << i;
    } else {
      EXPECT_GT(dim, 0) << i;
      EXPECT_EQ(red + white, 0) << i;
    }
  }
  // The status line is red too.
  EXPECT_GT(count_vertices(ERROR_COLOUR, ImVec2(m.bar.min.x, m.status_top), ImVec2(m.bar.max.x, m.status_top + 13)), 0);
  for (std::size_t i = 0; i < 5; ++i) {
    const StepLook look = step_look(i, state->progress);
    // The failed step counts as filled too: it was reached, and the error changes its colour, not
    // its progress.
    EXPECT_EQ(look.filled, i <= 3) << i;
  }
}

TEST_F(MainScreen, LongStatusKeepsOneLineAndShowsWholeUnderThePointer) {
  state->progress.status = "Нет связи с сервером обновлений. http://127.0.0.1:9080: Failed to connect to 127.0.0.1 "
                           "port 9080 after 0 ms: Couldn't connect to server | http://127.0.0.2:9080: ...";
  // Matching error text is what turns the status red, and the counts below search for that red.
  state->progress.error = state->progress.status;
  ui.frame(*state, shell);
  const MainLayout m = layout();
  const Rect* status = logged_hit_area("status");
  ASSERT_NE(status, nullptr);
  EXPECT_LE(status->max.x, m.bar.max.x);
  EXPECT_FLOAT_EQ(status->height(), 13);
  // Its red text stays on one line, left of the percent.
  // (A second line's glyphs would reach down to the bar; the first line's descenders
  // end a few points below its 13-point line.)
  const Rect line{ImVec2(m.bar.min.x, m.status_top - 1), ImVec2(m.bar.max.x, m.status_top + 18)};
  // Starts one point under the band that holds the first line and reaches the bar's lower edge, so
  // a wrapped second line would be caught here.
  const Rect below{ImVec2(m.bar.min.x, m.status_top + 19), ImVec2(m.bar.max.x, m.bar.max.y)};
  EXPECT_GT(count_vertices(ERROR_COLOUR, line), 0);
  EXPECT_EQ(count_vertices(ERROR_COLOUR, below), 0);
  // Hovering shows the whole text in a box over everything.
  auto over_everything = [] { return ImGui::GetForegroundDrawList()->VtxBuffer.Size; };
  // The foreground list must be empty before the hover; otherwise the later vertex count could not
  // be credited to the box.
  EXPECT_EQ(over_everything(), 0);
  ui.move(*state, shell, centre_of(*status));
  EXPECT_GT(over_everything(), 4 * 100);  // the box and a hundred glyphs
  // A short status has nothing to show.
  state->progress.status = "Готово";
  ui.frame(*state, shell);
  EXPECT_EQ(logged_hit_area("status"), nullptr);
}

TEST(StepLook, ReadyRunIsAllWhite) {
  RunProgress p;
  p.stage = Stage::ReadyToPlay;
  for (std::size_t i = 0; i < 5; ++i) {
    const StepLook look = step_look(i, p);
    EXPECT_TRUE(look.filled);
    EXPECT_EQ(look.dot, WHITE);
    EXPECT_EQ(look.name, WHITE);
  }
  // The step of the current stage is already lit: during DownloadingUpdate step 1 has a white dot,
  // while step 2 stays dim and unfilled.
  p.stage = Stage::DownloadingUpdate;
  EXPECT_EQ(step_look(2, p).name, TEXT_DIM);
  EXPECT_FALSE(step_look(2, p).filled);
  EXPECT_EQ(step_look(1, p).dot, WHITE);
}

// The upper bounds are inclusive: 60 is still good and 61 medium, 120 is still medium and 121
// high.
TEST(PingColour, Thresholds) {
  EXPECT_EQ(ping_colour(0), GOOD_COLOUR);
  EXPECT_EQ(ping_colour(60), GOOD_COLOUR);
  EXPECT_EQ(ping_colour(61), PING_MEDIUM);
  EXPECT_EQ(ping_colour(120), PING_MEDIUM);
  EXPECT_EQ(ping_colour(121), PING_HIGH);
}

TEST(BarFill, EmptyBarHasNoShimmerAndOnePercentHasTheNarrowestBand) {
  EXPECT_EQ(bar_fill(117, 606, 0, 1.0).fill_width, 0);
  EXPECT_FALSE(bar_fill(117, 606, 0, 1.0).shimmer);
  // One percent of 606 is 6.06 points of fill. The band is 0.42 of the fill, which gives about 2.5
  // here, so the lower limit of 36 applies.
  const BarFill one = bar_fill(117, 606, 1, 0.0);
  EXPECT_FLOAT_EQ(one.fill_width, 6.06f);
  EXPECT_TRUE(one.shimmer);
  EXPECT_FLOAT_EQ(one.band_width, 36);
  EXPECT_FLOAT_EQ(one.band_start, 117 + 6.06f);  // phase 0: at the right end
  const BarFill full = bar_fill(117, 606, 100, 1.1);  // half way through the 2.2 s sweep
  // 0.42 of 606 would be about 254, so the upper limit of 110 applies.
  EXPECT_FLOAT_EQ(full.band_width, 110);
  // The band travels from right to left: half way through the sweep it has moved 413 points from
  // the right end at 723, so it starts at 310.
  EXPECT_NEAR(full.band_start, (117 + 606) - (606 + 220) * 0.5, 1e-3);
  // One whole period later the position is the same, so the sweep repeats every 2.2 seconds.
  EXPECT_NEAR(bar_fill(117, 606, 100, 2.2 + 1.1).band_start, full.band_start, 1e-3);
  // At 30 percent the fill is 181.8 and the band about 76.4, between both limits, so the plain
  // ratio shows.
  EXPECT_FLOAT_EQ(bar_fill(117, 606, 30, 0).band_width, 0.42f * 181.8f);
}

TEST_F(MainScreen, ProgressBarDrawsTrackFillAndShimmer) {
  // At zero the track is drawn alone; one percent is already enough to bring in both the fill and
  // its shimmer.
  state->progress.percent = 0;
  ui.frame(*state, shell);
  const Rect bar = layout().bar;
  EXPECT_GT(count_vertices(LINE_SOFT, bar), 0);
  EXPECT_EQ(count_vertices(PROGRESS_FILL, bar), 0);
  EXPECT_EQ(count_vertices(SHIMMER_OUTER, bar), 0);
  state->progress.percent = 1;
  ui.frame(*state, shell);
  EXPECT_GT(count_vertices(PROGRESS_FILL, bar), 0);
  EXPECT_GT(count_vertices(SHIMMER_OUTER, bar), 0);
}

TEST_F(MainScreen, ServerCardsShowPlayersDotAndPing) {
  // Zero players is an answer, unlike an unset count, so an empty server still gets the green dot.
  // Card 1 is left untouched for contrast.
  state->server_status.cards[0].players = 0;
  state->server_status.cards[0].ping_ms = 121;
  ui.frame(*state, shell);
  const MainLayout m = layout();
  EXPECT_GT(count_vertices(GOOD_COLOUR, m.cards[0]), 0);      // the dot
  EXPECT_GT(count_vertices(PING_HIGH, m.cards[0]), 0);        // the ping
  EXPECT_GT(count_vertices(STATUS_UNKNOWN, m.cards[1]), 0);   // never answered: grey dot
  EXPECT_EQ(count_vertices(GOOD_COLOUR, m.cards[1]), 0);
  EXPECT_GT(m.cards[0].width(), m.cards[1].width() - 30);     // the ping makes MAIN wider
  EXPECT_FLOAT_EQ(m.cards[0].height(), 44);
  // The second card is placed from the first one's right edge, so it shifts when the ping widens
  // the first.
  EXPECT_FLOAT_EQ(m.cards[1].min.x, m.cards[0].max.x + 12);
}

TEST_F(MainScreen, LayoutFollowsTheContentArea) {
  const MainLayout m = layout();
  EXPECT_FLOAT_EQ(m.play.min.x, 100);
  EXPECT_FLOAT_EQ(m.play.width(), 168);
  EXPECT_FLOAT_EQ(m.play.height(), 52);
  EXPECT_FLOAT_EQ(m.verify.min.x, 100 + 168 + 12);
  EXPECT_FLOAT_EQ(m.verify.width(), 148);
  // 66 for the brand, a gap of 22 and the 52-point button row add up to the 140-point block that
  // is centred below.
  EXPECT_FLOAT_EQ(m.row_top, m.brand_top + 66 + 22);
  EXPECT_FLOAT_EQ(m.footer.max.y, 560);
  EXPECT_FLOAT_EQ(m.footer.width(), 640);
  EXPECT_FLOAT_EQ(m.bar.width(), 606);
  EXPECT_FLOAT_EQ(m.bar.height(), 6);
  EXPECT_FLOAT_EQ(m.facts.height(), 132);
  EXPECT_FLOAT_EQ(m.facts.max.y, m.footer.min.y - 18);
  EXPECT_FLOAT_EQ(m.prev.width(), 34);
  // The arrows sit 9 points inside a 640-point span that starts at 100: 100 + 9 on the left, 740 -
  // 9 on the right.
  EXPECT_FLOAT_EQ(m.prev.min.x, 109);
  EXPECT_FLOAT_EQ(m.next.max.x, 731);
  EXPECT_LE(m.top.max.y, m.facts.min.y - 18);
  // The 140-point block sits in the middle of the top area.
  EXPECT_NEAR(m.brand_top - m.top.min.y, (m.top.height() - 140) / 2, 1.0 / 32);
  // Nothing of the stepper leaves the footer.
  for (const Rect& step : m.steps) EXPECT_LE(step.max.y, m.footer.max.y - 15);
}

TEST_F(MainScreen, EnglishSwitchesLabelsOnTheNextFrameButKeepsTheRunStatus) {
  finish_run_ok();
  state->progress.status = "Проверка обновлений...";
  ui.frame(*state, shell);
  // Kept across the language change: the button has a fixed width, so the shorter label does not
  // move it.
  const Rect play = layout().play;
  // The triangle's three vertices plus four per glyph: "Играть".
  EXPECT_EQ(count_vertices(TEXT_ON_WHITE, play), 3 + 6 * 4);
  state->settings.language = Language::en;
  ui.frame(*state, shell);
  EXPECT_EQ(count_vertices(TEXT_ON_WHITE, play), 3 + 4 * 4);  // "Play"
  // Setting busy by hand switches the button to its disabled label and text colour without
  // starting a run.
  state->busy = true;
  ui.frame(*state, shell);
  EXPECT_EQ(count_vertices(PLAY_DISABLED_TEXT, play), 3 + 11 * 4);  // "Updating..."
  // The status is stored as finished text, so a language change leaves it alone until something
  // writes a new one.
  EXPECT_EQ(state->progress.status, "Проверка обновлений...");
  EXPECT_EQ(font_misses(), 0u);
}

}  // namespace
}  // namespace kest
