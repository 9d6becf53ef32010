// The start-up check of the launcher's own executable, run on a worker thread so
// that the player is not left with nothing on screen: when it has not finished
// after SPLASH_DELAY, a splash shows until it ends, and closes before the main
// window opens. The splash's window is made at once, hidden, and only shown when
// it is due: making a window with a GPU context takes a while on some machines
// (software rendering), and the splash should not add that to its delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "update/self_update.h"

namespace kest {

inline constexpr std::chrono::milliseconds SPLASH_DELAY{1000};

// A worker's end, waited for with a deadline.
class Completion {
 public:
  using Clock = std::chrono::steady_clock;
  void finish();
  bool finished() const;
  // True when finished before `deadline` (Clock::time_point::max(): no deadline).
  bool wait_until(Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
};

// What the splash follows.
struct SplashControl {
  std::function<bool()> finished;  // the check has ended
  std::function<bool()> due;       // SPLASH_DELAY has passed since the check started
};

// What the waiting talks to. The defaults are the real ones; tests replace them.
struct StartupWaits {
  using Clock = Completion::Clock;
  std::function<Clock::time_point()> now;
  std::function<bool(Completion&, Clock::time_point)> wait_until;
  // Starts the job on a thread; the returned call joins it.
  std::function<std::function<void()>(std::function<void()>)> start_worker;
  // Makes the splash's window at once but shows it only while `due` holds and
  // `finished` does not; gives it up or closes it once `finished` holds. Returns
  // then, or at once when no window can be made (the wait goes on without one).
  std::function<void(const SplashControl&)> show_splash;
};

StartupWaits real_startup_waits(std::function<void(const SplashControl&)> show_splash);

// Runs `check` on a worker; shows the splash when it has not finished after
// SPLASH_DELAY; returns its outcome once it has finished and the splash is closed.
SelfCheckOutcome run_startup_check(const std::function<SelfCheckOutcome()>& check, const StartupWaits& waits);

}  // namespace kest
