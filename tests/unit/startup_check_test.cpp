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
// when the clock reaches its end, whoever waits for it.
struct FakeStart {
  Clock::time_point start = Clock::time_point{} + 1000h;
  Clock::time_point now = start;
  std::chrono::milliseconds duration{0};
  std::function<void()> job;
  bool ran = false;
  int joins = 0;
  std::vector<Clock::duration> splash_shown_at, splash_closed_at;
  bool finished_when_shown = true;

  void run_job() {
    if (!ran && job) {
      ran = true;
      job();
    }
  }

  StartupWaits waits() {
    StartupWaits w;
    w.now = [this] { return now; };
    w.start_worker = [this](std::function<void()> j) -> std::function<void()> {
      job = std::move(j);
      return [this] {
        ++joins;
        run_job();
      };
    };
    w.wait_until = [this](Completion& done, Clock::time_point deadline) {
      const Clock::time_point end = start + duration;
      if (end <= deadline) {
        now = std::max(now, end);
        run_job();
      } else {
        now = deadline;
      }
      return done.finished();
    };
    w.show_splash = [this](const std::function<bool()>& finished) {
      splash_shown_at.push_back(now - start);
      finished_when_shown = finished();
      // The splash's frames go on until the check says it has finished.
      now = start + duration;
      run_job();
      EXPECT_TRUE(finished());
      splash_closed_at.push_back(now - start);
    };
    return w;
  }
};

TEST(StartupCheck, TheSplashShowsOnlyAfterOneSecond) {
  struct Case {
    std::chrono::milliseconds duration;
    bool splash;
  };
  const Case cases[] = {
      {0ms, false}, {200ms, false}, {999ms, false}, {1000ms, false},  // finished by the deadline
      {1001ms, true}, {1500ms, true}, {6000ms, true}, {30000ms, true},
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
    if (c.splash) {
      ASSERT_EQ(fake.splash_shown_at.size(), 1u);
      EXPECT_EQ(fake.splash_shown_at[0], SPLASH_DELAY);
      EXPECT_FALSE(fake.finished_when_shown);
      EXPECT_EQ(fake.splash_closed_at[0], c.duration);
    } else {
      EXPECT_TRUE(fake.splash_shown_at.empty());
    }
  }
}

TEST(StartupCheck, ASplashThatCannotOpenStillWaitsForTheCheck) {
  FakeStart fake;
  fake.duration = 5000ms;
  StartupWaits waits = fake.waits();
  int tries = 0;
  waits.show_splash = [&](const std::function<bool()>& finished) {
    ++tries;
    EXPECT_FALSE(finished());  // no window: returns at once
  };
  const SelfCheckOutcome outcome = run_startup_check([] { return SelfCheckOutcome::restarted("1.2.6"); }, waits);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(outcome, SelfCheckOutcome::restarted("1.2.6"));
  EXPECT_EQ(fake.now - fake.start, 5000ms);
}

// The real worker thread, clock and completion; only the splash is a stand-in.
TEST(StartupCheck, RealWorkerAndWait) {
  // A quick check: no splash.
  int splashes = 0;
  SelfCheckOutcome quick = run_startup_check([] { return SelfCheckOutcome::proceed(); },
                                             real_startup_waits([&](const std::function<bool()>&) { ++splashes; }));
  EXPECT_EQ(quick, SelfCheckOutcome::proceed());
  EXPECT_EQ(splashes, 0);

  // A check held until the splash is up: the splash sees it unfinished, then
  // sees it finish while its frames run.
  std::atomic<bool> release{false};
  bool saw_unfinished = false, saw_finished = false;
  const SelfCheckOutcome slow = run_startup_check(
      [&] {
        while (!release.load()) std::this_thread::sleep_for(5ms);
        return SelfCheckOutcome::skipped("тайм-аут");
      },
      real_startup_waits([&](const std::function<bool()>& finished) {
        ++splashes;
        saw_unfinished = !finished();
        release = true;
        for (int i = 0; i < 2000 && !finished(); ++i) std::this_thread::sleep_for(5ms);
        saw_finished = finished();
      }));
  EXPECT_EQ(splashes, 1);
  EXPECT_TRUE(saw_unfinished);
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
