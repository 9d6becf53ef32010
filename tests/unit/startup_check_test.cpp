// The start-up check on its worker and the splash's timing rule: the splash shows
// only when the check has not finished one second after it started, stays until
// the check ends, and the outcome comes back either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "main/startup_check.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using Clock = StartupWaits::Clock;

// A hand-driven clock and a worker that takes `duration` of it: the check runs
// when the clock reaches its end, whoever waits for it. The splash's window gets a
// frame every 16 ms of the clock, as its shell would give it.
struct FakeStart {
  static constexpr std::chrono::milliseconds kFrame{16};
  Clock::time_point start = Clock::time_point{} + 1000h;
  Clock::time_point now = start;
  std::chrono::milliseconds duration{0};
  std::function<void()> job;
  bool ran = false;
  int joins = 0;
  int splashes = 0;
  std::optional<Clock::duration> shown_at, closed_at;

  void run_job_when_due() {
    if (!ran && job && now >= start + duration) {
      ran = true;
      job();
    }
  }

  StartupWaits waits() {
    StartupWaits w;
    w.now = [this] { return now; };
    w.start_worker = [this](std::function<void()> j) -> std::function<void()> {
      job = std::move(j);
      return [this] { ++joins; };
    };
    w.wait_until = [this](Completion& done, Clock::time_point deadline) {
      now = std::max(now, std::min(deadline, start + duration));
      run_job_when_due();
      return done.finished();
    };
    w.show_splash = [this](const SplashControl& splash) {
      ++splashes;
      for (int frame = 0; frame < 200000; ++frame, now += kFrame) {
        run_job_when_due();
        if (splash.finished()) {
          closed_at = now - start;
          return;
        }
        if (!shown_at && splash.due()) shown_at = now - start;
      }
      ADD_FAILURE() << "the splash never closed";
    };
    return w;
  }
};

TEST(StartupSplash, TheSplashShowsOnlyAfterOneSecondAndUntilTheCheckEnds) {
  struct Case {
    std::chrono::milliseconds duration;
    bool shown;
  };
  const Case cases[] = {
      {0ms, false}, {200ms, false}, {999ms, false}, {1000ms, false},  // done before a frame saw one second
      {1500ms, true}, {6000ms, true}, {30000ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    FakeStart fake;
    fake.duration = c.duration;
    const SelfCheckOutcome outcome =
        run_startup_check([] { return SelfCheckOutcome::skipped("Сервер обновлений недоступен"); }, fake.waits());
    EXPECT_EQ(outcome, SelfCheckOutcome::skipped("Сервер обновлений недоступен"));
    EXPECT_TRUE(fake.ran);
    EXPECT_EQ(fake.joins, 1);
    // The window is made at once (hidden) so that it is ready when due.
    EXPECT_EQ(fake.splashes, 1);
    ASSERT_TRUE(fake.closed_at.has_value());
    EXPECT_GE(*fake.closed_at, c.duration);
    EXPECT_LT(*fake.closed_at, c.duration + FakeStart::kFrame);
    EXPECT_EQ(fake.shown_at.has_value(), c.shown);
    if (fake.shown_at) {
      EXPECT_GE(*fake.shown_at, SPLASH_DELAY);
      EXPECT_LT(*fake.shown_at, SPLASH_DELAY + FakeStart::kFrame);
    }
  }
}

TEST(StartupSplash, ASplashThatCannotOpenStillWaitsForTheCheck) {
  FakeStart fake;
  fake.duration = 5000ms;
  StartupWaits waits = fake.waits();
  int tries = 0;
  waits.show_splash = [&](const SplashControl& splash) {
    ++tries;
    EXPECT_FALSE(splash.finished());  // no window: returns at once
    EXPECT_FALSE(splash.due());
  };
  const SelfCheckOutcome outcome = run_startup_check([] { return SelfCheckOutcome::restarted("1.2.6"); }, waits);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(outcome, SelfCheckOutcome::restarted("1.2.6"));
  EXPECT_EQ(fake.now - fake.start, 5000ms);
}

// The real worker thread, clock and completion; only the splash is a stand-in
// that polls like a frame loop.
TEST(StartupSplash, RealWorkerAndWait) {
  // A quick check: the splash, if its window was begun at all, is never due.
  bool shown = false;
  const SelfCheckOutcome quick = run_startup_check(
      [] { return SelfCheckOutcome::proceed(); }, real_startup_waits([&](const SplashControl& splash) {
        while (!splash.finished()) {
          shown = shown || splash.due();
          std::this_thread::sleep_for(1ms);
        }
      }));
  EXPECT_EQ(quick, SelfCheckOutcome::proceed());
  EXPECT_FALSE(shown);

  // A check held until the splash is due: the splash sees it unfinished, then sees
  // it finish while its frames run.
  std::atomic<bool> release{false};
  bool saw_due = false, saw_finished = false;
  const SelfCheckOutcome slow = run_startup_check(
      [&] {
        while (!release.load()) std::this_thread::sleep_for(5ms);
        return SelfCheckOutcome::skipped("тайм-аут");
      },
      real_startup_waits([&](const SplashControl& splash) {
        for (int i = 0; i < 4000 && !splash.due(); ++i) std::this_thread::sleep_for(5ms);
        saw_due = splash.due() && !splash.finished();
        release = true;
        for (int i = 0; i < 4000 && !splash.finished(); ++i) std::this_thread::sleep_for(5ms);
        saw_finished = splash.finished();
      }));
  EXPECT_TRUE(saw_due);
  EXPECT_TRUE(saw_finished);
  EXPECT_EQ(slow, SelfCheckOutcome::skipped("тайм-аут"));
}

TEST(Completion, WaitsUntilFinishedOrTheDeadline) {
  Completion done;
  EXPECT_FALSE(done.finished());
  EXPECT_FALSE(done.wait_until(Clock::now()));  // a deadline already passed
  std::thread finisher([&] { done.finish(); });
  EXPECT_TRUE(done.wait_until(Clock::time_point::max()));
  finisher.join();
  EXPECT_TRUE(done.finished());
  EXPECT_TRUE(done.wait_until(Clock::now()));
}

}  // namespace
}  // namespace kest
