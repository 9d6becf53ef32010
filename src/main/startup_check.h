// The start-up check of the launcher's own executable, run on a worker thread so
// that the player is not left with nothing on screen: when it has not finished
// after SPLASH_DELAY, a splash shows until it ends, and closes before the main
// window opens.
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

// What the waiting talks to. The defaults are the real ones; tests replace them.
struct StartupWaits {
  using Clock = Completion::Clock;
  std::function<Clock::time_point()> now;
  std::function<bool(Completion&, Clock::time_point)> wait_until;
  // Starts the job on a thread; the returned call joins it.
  std::function<std::function<void()>(std::function<void()>)> start_worker;
  // Shows the splash until `finished` holds, then closes it. Returns at once when
  // no window can be made (the wait then goes on without one).
  std::function<void(const std::function<bool()>& finished)> show_splash;
};

StartupWaits real_startup_waits(std::function<void(const std::function<bool()>&)> show_splash);

// Runs `check` on a worker; shows the splash when it has not finished after
// SPLASH_DELAY; returns its outcome once it has finished and the splash is closed.
SelfCheckOutcome run_startup_check(const std::function<SelfCheckOutcome()>& check, const StartupWaits& waits);

}  // namespace kest
