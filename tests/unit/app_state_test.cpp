/*
 * Drives the launcher's window state frame by frame against a FakeWorld that stands in for its
 * services. The state queues its workers as jobs; run_jobs runs them, and each leaves a sender in
 * the world through which the test then speaks as that worker. frame_tick takes in what was sent,
 * moves the state on and returns the pause until the next frame. The order matters: a sender
 * exists only after run_jobs, and what it sends shows only after frame_tick. The clock is w.now,
 * which the tests move by hand.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "support/fake_services.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

using World = test::FakeWorld;

// Fills the four fields most tests need. cancelled and files_to_fetch keep their defaults, so a
// test about those sets them on the returned record.
RunProgress record(std::string status, std::uint8_t percent, bool finished = false,
                   std::optional<std::string> error = std::nullopt) {
  RunProgress r;
  r.status = std::move(status);
  r.percent = percent;
  r.finished = finished;
  r.error = std::move(error);
  return r;
}

// Creation only queues the two workers, yet the state is already busy and shows its first status
// line. The folder reaches the update worker when the jobs run.
TEST(AppState, CreationStartsAnUpdateCheckAndAStatusPoll) {
  World w;
  auto s = make_app_state(w.services(), "title");
  EXPECT_TRUE(s->busy);
  EXPECT_FALSE(s->last_run_ok);
  EXPECT_TRUE(s->progress_rx.has_value());
  EXPECT_TRUE(s->status_rx.has_value());
  EXPECT_EQ(s->progress.status, "Проверка обновлений...");
  EXPECT_EQ(s->progress.stage, Stage::CheckingClient);
  EXPECT_EQ(s->next_status_poll, w.now + 20s);
  EXPECT_EQ(s->started_at, w.now);
  EXPECT_EQ(s->screen, Screen::Main);
  EXPECT_EQ(s->server_status.cards[0].name, "MAIN");
  EXPECT_EQ(s->server_status.cards[1].name, "COMBAT");
  EXPECT_FALSE(s->server_status.cards[0].players.has_value());
  EXPECT_EQ(w.jobs.size(), 2u);  // nothing ran on the creating thread
  w.run_jobs();
  ASSERT_EQ(w.folders.size(), 1u);
  EXPECT_EQ(w.folders[0], std::filesystem::path("/games/rust"));
}

TEST(AppState, UnresolvedFolderShowsTheErrorAndStartsNoWorker) {
  World w;
  // Has to be set before the state is made: the folder is resolved during creation, and the
  // outcome decides whether an update job is queued at all.
  w.resolution = fail("Папка игры не найдена");
  auto s = make_app_state(w.services(), "title");
  EXPECT_FALSE(s->busy);
  EXPECT_FALSE(s->last_run_ok);
  EXPECT_FALSE(s->progress_rx.has_value());
  EXPECT_EQ(s->progress.status, "Папка игры не найдена");
  EXPECT_EQ(s->progress.error, "Папка игры не найдена");
  w.run_jobs();
  EXPECT_TRUE(w.update_senders.empty());
  EXPECT_EQ(w.status_senders.size(), 1u);  // the status poll still starts
}

// A setting of nothing but white space counts as unset, so the detected folder fills the field;
// with neither, the field stays empty. The detected folder is kept in the state even when the
// setting wins, as in the first row.
TEST(AppState, GameFolderFieldStartsFromSettingThenDetection) {
  struct Case {
    std::string game_dir;
    std::optional<std::filesystem::path> detected;
    std::string expected;
  };
  const Case cases[] = {
      {"D:/Rust", std::filesystem::path("E:/Other"), "D:/Rust"},
      {"   ", std::filesystem::path("found"), "found"},
      {"\u00A0\u3000 ", std::filesystem::path("found"), "found"},  // Unicode white space is blank too
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    World w;
    w.settings.gameDir = c.game_dir;
    w.settings.launchArgs = "-high";
    w.detected = c.detected;
    auto s = build_app_state(w.services(), "t");
    EXPECT_EQ(s->game_folder_edit, c.expected);
    EXPECT_EQ(s->launch_options_edit, "-high");
    EXPECT_EQ(s->detected_game_folder.has_value(), c.detected.has_value());
  }
}

// The size is cut down to whole GiB, so 3.9 gives 3, but a known size does not become 0: 512 MiB
// is half a GiB and gives 1. An unknown size is told by ram_known.
TEST(AppState, MemoryInWholeGibibytes) {
  World w;
  w.memory = static_cast<std::uint64_t>(3.9 * (1ull << 30));
  EXPECT_EQ(build_app_state(w.services(), "t")->ram_gib, 3u);
  w.memory = 512ull << 20;
  EXPECT_EQ(build_app_state(w.services(), "t")->ram_gib, 1u);
  w.memory = std::nullopt;
  EXPECT_FALSE(build_app_state(w.services(), "t")->ram_known);
}

// One frame empties the channel instead of taking one record a frame, so the last record is the
// one that shows. The finishing record also makes the state drop its receiver, which is why the
// late send reports failure.
TEST(FrameLoop, TwoRecordsInOneFrameBothApplyAndTheRunEnds) {
  World w;
  auto s = make_app_state(w.services(), "t");
  w.run_jobs();
  ProgressSender& tx = w.update_senders.at(0);
  tx.send(record("a", 40));
  tx.send(record("b", 100, true));
  frame_tick(*s);
  EXPECT_EQ(s->progress.status, "b");
  EXPECT_FALSE(s->busy);
  EXPECT_TRUE(s->last_run_ok);
  EXPECT_FALSE(s->progress_rx.has_value());
  // The receiving end is gone: nothing sent afterwards can arrive.
  EXPECT_FALSE(tx.send(record("late", 1)));
}

TEST(FrameLoop, FailedRunKeepsPlayDisabledUntilALaterRunSucceeds) {
  World w;
  auto s = make_app_state(w.services(), "t");
  w.run_jobs();
  w.update_senders.at(0).send(record("x", 10, true, "boom"));
  frame_tick(*s);
  EXPECT_FALSE(s->last_run_ok);
  EXPECT_EQ(s->progress.error, "boom");
  start_update_check(*s);
  w.run_jobs();
  EXPECT_TRUE(s->busy);
  // Senders are kept in the order of the runs: at(0) belonged to the failed run, at(1) belongs to
  // this one.
  w.update_senders.at(1).send(record("ok", 100, true));
  frame_tick(*s);
  EXPECT_TRUE(s->last_run_ok);
}

// A cancelled run that still had files to fetch leaves a half-changed folder, so last_run_ok goes
// to false even if it was true, as in the second row. With no files left, last_run_ok keeps its
// earlier value, true in the third row and false in the fourth. The same count decides whether
// Update is offered.
TEST(FrameLoop, CancelledRunWithFilesLeftDisablesPlayUntilARunCompletes) {
  // Play before the cancelled run, the files it left; Play after it.
  struct Case {
    const char* name;
    bool ok_before;
    std::uint64_t files_left;
    bool ok_after;
  };
  const Case cases[] = {
      {"install cancelled half-way", false, 3, false},
      {"update of a playable game cancelled with files left", true, 2, false},
      {"cancelled while checking, before the plan", true, 0, true},
      {"first check cancelled before the plan", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto s = make_app_state(w.services(), "t");
    w.run_jobs();
    // Sets the state before the cancelled run. Both variants finish at 100 percent; the error text
    // alone makes the run a failed one.
    w.update_senders.at(0).send(record(c.ok_before ? "ok" : "boom", 100, true,
                                       c.ok_before ? std::nullopt : std::optional<std::string>("boom")));
    frame_tick(*s);
    ASSERT_EQ(s->last_run_ok, c.ok_before);
    start_update_check(*s);
    w.run_jobs();
    cancel_update_run(*s);
    RunProgress cancelled = record("Обновление отменено", 40, true);
    cancelled.cancelled = true;
    cancelled.files_to_fetch = c.files_left;
    // The worker answers the cancel request with a finished record marked as cancelled, and the
    // frame after it ends the run.
    w.update_senders.at(1).send(cancelled);
    frame_tick(*s);
    EXPECT_FALSE(s->busy);
    EXPECT_EQ(s->last_run_ok, c.ok_after);
    EXPECT_EQ(can_offer_update(*s), c.files_left != 0);
    // The run that completes brings Play back.
    start_update_check(*s);
    w.run_jobs();
    EXPECT_FALSE(can_offer_update(*s)) << "not while a run is in flight";
    w.update_senders.at(2).send(record("Обновлено файлов: 3", 100, true));
    frame_tick(*s);
    EXPECT_TRUE(s->last_run_ok);
    EXPECT_FALSE(can_offer_update(*s));
  }
}

// Clearing the senders closes the channel behind one ordinary record. That record is still
// applied, then the closed channel ends the run. last_run_ok stays false, the value it has had
// since creation, because no finishing record ever came.
TEST(FrameLoop, LostWorkerEndsTheRunAndKeepsLastRunOk) {
  World w;
  auto s = make_app_state(w.services(), "t");
  w.run_jobs();
  w.update_senders.at(0).send(record("half", 50));
  w.update_senders.clear();  // the worker ends without a finishing record
  frame_tick(*s);
  EXPECT_EQ(s->progress.status, "half");
  EXPECT_FALSE(s->busy);
  EXPECT_FALSE(s->last_run_ok);
  EXPECT_FALSE(s->progress_rx.has_value());
}

TEST(FrameLoop, VerificationIsIgnoredWhileARunIsInProgress) {
  World w;
  w.settings.language = Language::en;
  auto s = make_app_state(w.services(), "t");
  // Comes while the check from creation is in flight. The request is dropped and not kept for
  // later: after the second call below exactly one verification has started, not two.
  start_verification(*s);
  w.run_jobs();
  EXPECT_TRUE(w.verify_senders.empty());
  w.update_senders.at(0).send(record("done", 100, true));
  frame_tick(*s);
  start_verification(*s);
  w.run_jobs();
  ASSERT_EQ(w.verify_senders.size(), 1u);
  EXPECT_EQ(w.verify_languages.at(0), Language::en);
  EXPECT_EQ(s->progress.status, "Verifying files...");
  EXPECT_EQ(s->progress.stage, Stage::VerifyingFiles);
  EXPECT_EQ(s->progress.percent, 0);
}

// Counted from creation at 0 s: the second poll is due at 20 s, but at 25 s the first is
// unanswered and nothing starts. The answer arrives at 35 s, so the second poll starts in that
// frame and the third becomes due at 55 s. At 54 s nothing happens, at 55 s the third starts. The
// interval thus runs from start to start, and two polls are never open together.
TEST(FrameLoop, StatusPollEveryTwentySecondsOnlyAfterAnAnswer) {
  World w;
  auto s = make_app_state(w.services(), "t");
  w.run_jobs();
  ASSERT_EQ(w.status_senders.size(), 1u);
  w.now += 25s;  // due, but the first poll has not answered
  frame_tick(*s);
  w.run_jobs();
  EXPECT_EQ(w.status_senders.size(), 1u);
  w.now += 10s;  // answers after 35 s: the next poll starts at once
  ServerStatusSnapshot snap;
  snap.cards[0].players = 12;
  snap.cards[0].ping_ms = 40;
  w.status_senders[0].send(snap);
  frame_tick(*s);
  w.run_jobs();
  EXPECT_EQ(s->server_status.cards[0].players, 12u);
  EXPECT_EQ(w.status_senders.size(), 2u);
  EXPECT_EQ(s->next_status_poll, w.now + 20s);
  // It answers quickly; the one after starts 20 s after it started, not before.
  w.status_senders[1].send(ServerStatusSnapshot{});
  w.now += 19s;
  frame_tick(*s);
  w.run_jobs();
  EXPECT_EQ(w.status_senders.size(), 2u);
  // An answer replaces the whole snapshot: the empty one clears the 12 players instead of leaving
  // old numbers on the card.
  EXPECT_FALSE(s->server_status.cards[0].players.has_value());
  w.now += 1s;
  frame_tick(*s);
  w.run_jobs();
  EXPECT_EQ(w.status_senders.size(), 3u);
}

TEST(FrameLoop, PollWhoseWorkerVanishesIsDroppedAndReplacedWhenDue) {
  World w;
  auto s = make_app_state(w.services(), "t");
  w.run_jobs();
  // With its sender gone the poll can no longer answer. The frame has to clear status_rx, since a
  // poll that still counts as open would hold back the next one for good.
  w.status_senders.clear();
  frame_tick(*s);
  EXPECT_FALSE(s->status_rx.has_value());
  w.now += 20s;
  frame_tick(*s);
  w.run_jobs();
  EXPECT_EQ(w.status_senders.size(), 1u);
}

// The returned pause brings the next frame to the start of the fade at 4800 ms: asked at 3000 the
// answer is 4800 - 3000 = 1800. At 0 it is 2000 and not 4800, and at 4790 it is 50 and not 10, so
// an idle pause has both an upper and a lower bound. During a fade it is 34, and 16 with a full
// bar or a run in progress, whichever asks for the shorter pause.
TEST(FrameLoop, RepaintSchedule) {
  World w;
  w.resolution = fail("no folder");  // idle: no run in progress
  auto s = make_app_state(w.services(), "t");
  const Clock::time_point t0 = s->started_at;
  struct Case {
    std::chrono::milliseconds at;
    std::uint8_t percent;
    long long expected_ms;
  };
  const Case cases[] = {
      {3000ms, 0, 1800}, {4790ms, 0, 50}, {0ms, 0, 2000}, {5000ms, 0, 34},  // fading: at most 30 a second
      {7990ms, 0, 34},   {8000ms, 0, 2000}, {3000ms, 100, 16},              // a full bar keeps moving
      {5000ms, 100, 16},                                                    // and so it does while fading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    w.now = t0 + c.at;
    s->progress.percent = c.percent;
    // Moves the status poll far away, so that its due time cannot shorten the pause under test.
    s->next_status_poll = w.now + 1h;
    EXPECT_EQ(frame_tick(*s).count(), c.expected_ms);
  }
  s->progress.percent = 0;
  // Set by hand with no worker behind it; the percent is back at 0, so only the run in progress
  // can be the reason for 16.
  s->busy = true;
  w.now = t0 + 3000ms;
  EXPECT_EQ(frame_tick(*s).count(), 16);
  w.now = t0 + 6000ms;  // a run in progress during a fade
  EXPECT_EQ(frame_tick(*s).count(), 16);
}

// ---- the game started from the folder runs -----------------------------------------

constexpr const char* kGameRunningRu = "Игра запущена: обновление начнётся после её закрытия";
// Both texts are compared whole with the footer. A world that sets no language gets the Russian
// one.
constexpr const char* kGameRunningEn = "The game is running: the update starts when it closes";

// The game already runs when the state is made. No update job is queued, Play is off, and the
// footer gives the reason as plain status, not as an error. The server status poll does not depend
// on the game and starts as usual.
TEST(GameRunning, AWindowOpenedMeanwhileStartsNoRunSaysSoAndOffersNoPlay) {
  struct Case {
    Language language;
    const char* text;
  };
  for (const Case c : {Case{Language::ru, kGameRunningRu}, Case{Language::en, kGameRunningEn}}) {
    World w;
    w.settings.language = c.language;
    w.running_games = {"/games/rust"};
    auto s = make_app_state(w.services(), "t");
    w.run_jobs();
    EXPECT_EQ(w.update_runs, 0);
    EXPECT_TRUE(w.update_senders.empty());
    EXPECT_FALSE(s->busy);
    EXPECT_TRUE(s->game_running);
    EXPECT_FALSE(can_play(*s));
    EXPECT_EQ(footer_status(*s), c.text);
    EXPECT_FALSE(footer_status_is_error(*s));
    EXPECT_EQ(w.status_senders.size(), 1u);  // the server cards still fill in
    // Neither the footer's Update, a Save nor Verify files starts a run meanwhile.
    start_update_check(*s);
    start_update_check(*s, std::filesystem::path("/games/rust"));
    start_verification(*s);
    w.run_jobs();
    EXPECT_EQ(w.update_runs, 0);
    EXPECT_EQ(w.verification_runs, 0);
    EXPECT_FALSE(s->busy);
    // One line in all, after creation and three refused starts: a refusal adds no line of its own.
    EXPECT_EQ(w.log_lines, (std::vector<std::string>{"the game runs from " + display_path("/games/rust") +
                                                     ": no update until it ends"}));
  }
}

TEST(GameRunning, TheUpdateCheckStartsByItselfOnceTheGameHasEnded) {
  World w;
  w.running_games = {"/games/rust"};
  auto s = make_app_state(w.services(), "t");
  // Creation has already asked once, so later counts are compared with this number and not with
  // zero.
  const int probes = w.game_probes;
  EXPECT_EQ(s->next_game_probe, w.now + 2s);
  // Not asked again before the pause is over.
  w.now += 1999ms;
  frame_tick(*s);
  EXPECT_EQ(w.game_probes, probes);
  w.now += 1ms;
  frame_tick(*s);
  EXPECT_EQ(w.game_probes, probes + 1);
  EXPECT_TRUE(s->game_running);
  w.run_jobs();
  EXPECT_EQ(w.update_runs, 0);

  w.running_games.clear();  // the helper let go of the lock
  w.now += 2s;
  // The frame that finds the game gone starts the check itself; the test does not call
  // start_update_check.
  frame_tick(*s);
  EXPECT_FALSE(s->game_running);
  EXPECT_TRUE(s->busy);
  EXPECT_EQ(s->progress.status, "Проверка обновлений...");
  w.run_jobs();
  ASSERT_EQ(w.update_runs, 1);
  EXPECT_EQ(w.folders.at(0), std::filesystem::path("/games/rust"));
  EXPECT_EQ(w.log_lines.back(), "the game has ended");
  // The run then goes as any other: Play comes when it ends well.
  EXPECT_FALSE(can_play(*s));
  w.update_senders.at(0).send(record("ok", 100, true));
  frame_tick(*s);
  EXPECT_TRUE(can_play(*s));
}

TEST(GameRunning, AGameStartedElsewhereWhileTheWindowIsOpenTakesPlayAwayUntilItEnds) {
  World w;
  auto s = make_app_state(w.services(), "t");
  w.run_jobs();
  RunProgress left = record("Файлов к загрузке: 2", 100, true);
  left.files_to_fetch = 2;
  w.update_senders.at(0).send(left);
  frame_tick(*s);
  ASSERT_TRUE(can_offer_update(*s));
  // Set by hand, so that Play and Update are both on offer before the game starts and the probe
  // has to take both away.
  s->last_run_ok = true;
  ASSERT_TRUE(can_play(*s));

  w.running_games = {"/games/rust"};  // another launch helper starts the game
  w.now += 2s;
  frame_tick(*s);
  EXPECT_TRUE(s->game_running);
  EXPECT_FALSE(can_play(*s));
  EXPECT_FALSE(can_offer_update(*s));
  EXPECT_EQ(footer_status(*s), kGameRunningRu);

  w.running_games.clear();
  w.now += 2s;
  frame_tick(*s);
  w.run_jobs();
  // The run from creation and the one started by the end of the game.
  EXPECT_EQ(w.update_runs, 2);  // the check after the game, as the first one
  EXPECT_TRUE(s->busy);
}

TEST(GameRunning, NotAskedWhileARunIsInFlight) {
  World w;
  auto s = make_app_state(w.services(), "t");
  w.run_jobs();
  const int probes = w.game_probes;
  w.running_games = {"/games/rust"};
  // Far past the 2 s pause, so the probe is overdue and only the run in flight holds it back.
  w.now += 10s;
  frame_tick(*s);
  EXPECT_EQ(w.game_probes, probes);
  EXPECT_FALSE(s->game_running);
  EXPECT_EQ(footer_status(*s), "Проверка обновлений...");
  // Once the run has ended, the next frame asks.
  w.update_senders.at(0).send(record("ok", 100, true));
  // The same frame takes in the finishing record and then makes the overdue probe. In the other
  // order Play would be offered for a frame while the game runs.
  frame_tick(*s);
  EXPECT_EQ(w.game_probes, probes + 1);
  EXPECT_TRUE(s->game_running);
  EXPECT_FALSE(can_play(*s));
}

TEST(GameRunning, AFolderThatDoesNotResolveIsNotAsked) {
  World w;
  w.resolution = fail("Папка игры не найдена");
  auto s = make_app_state(w.services(), "t");
  // However much time passes, no probe is made without a resolved folder, not even the one at
  // creation.
  w.now += 1h;
  frame_tick(*s);
  EXPECT_EQ(w.game_probes, 0);
  EXPECT_FALSE(s->game_running);
}

// The rows fix which line wins: a run in flight comes first, with its own text or the stopping
// text, then the running game, then a cancelled run, and last the record's own status. An error is
// drawn as one only while its own text shows, so the running game hides both the text and the
// colour of a failed run.
TEST(GameRunning, FooterStatusLine) {
  struct Case {
    const char* name;
    bool game_running, busy, cancelled, cancel_requested, error;
    const char* text;
    bool drawn_as_error;
  };
  const Case cases[] = {
      {"the run's own status", false, false, false, false, false, "own", false},
      {"the run's error", false, false, false, false, true, "own", true},
      {"the game runs", true, false, false, false, false, kGameRunningRu, false},
      {"the game runs after a failed run", true, false, false, false, true, kGameRunningRu, false},
      {"the game runs after a cancelled run", true, false, true, false, false, kGameRunningRu, false},
      {"a run in flight keeps its line", true, true, false, false, false, "own", false},
      {"cancelled", false, false, true, false, false, "Обновление отменено", false},
      {"stopping", false, true, false, true, false, "Отмена…", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.resolution = fail("x");
    // Building the state is enough here: the fields are set by hand and no frame runs that could
    // change them.
    auto s = build_app_state(w.services(), "t");
    s->progress = record("own", 10, !c.busy, c.error ? std::optional<std::string>("own") : std::nullopt);
    s->progress.cancelled = c.cancelled;
    s->game_running = c.game_running;
    s->busy = c.busy;
    s->cancel_requested = c.cancel_requested;
    EXPECT_EQ(footer_status(*s), c.text);
    EXPECT_EQ(footer_status_is_error(*s), c.drawn_as_error);
  }
}

// The next probe is due 2000 ms after creation, so a frame at 500 may wait 1500 at most and one at
// 1990 only 10, less than the 50 an idle frame gets just before a fade. Only upper bounds are
// checked, since the animation may ask for an earlier frame.
TEST(GameRunning, TheFrameAfterThePauseIsPaintedToAskAgain) {
  World w;
  w.running_games = {"/games/rust"};
  auto s = make_app_state(w.services(), "t");
  const Clock::time_point asked = w.now;
  s->next_status_poll = w.now + 1h;
  struct Case {
    std::chrono::milliseconds at;
    long long at_most_ms;
  };
  for (const Case c : {Case{0ms, 2000}, Case{500ms, 1500}, Case{1990ms, 10}}) {
    SCOPED_TRACE(c.at.count());
    w.now = asked + c.at;
    EXPECT_LE(frame_tick(*s).count(), c.at_most_ms);
  }
}

}  // namespace
}  // namespace kest
