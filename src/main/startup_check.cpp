/*
 * Runs a check on a worker thread while the calling thread shows a splash and then waits for the
 * check's end. The worker stores its outcome before it calls finish, and the caller reads it only
 * after the join, so outcome needs no lock of its own.
 */
#include "main/startup_check.h"

#include <memory>
#include <thread>
#include <utility>

namespace kest {

void Completion::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool Completion::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool Completion::wait_until(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The maximum deadline takes the plain wait, as converting it to another clock inside wait_until
  // could overflow.
  if (deadline == Clock::time_point::max()) {
    changed_.wait(lock, [&] { return finished_; });
    return true;
  }
  return changed_.wait_until(lock, deadline, [&] { return finished_; });
}

StartupWaits real_startup_waits(std::function<void(const SplashControl&)> show_splash) {
  StartupWaits w;
  w.now = [] { return StartupWaits::Clock::now(); };
  w.wait_until = [](Completion& done, StartupWaits::Clock::time_point deadline) { return done.wait_until(deadline); };
  w.start_worker = [](std::function<void()> job) -> std::function<void()> {
    auto thread = std::make_shared<std::thread>(std::move(job));
    return [thread] {
      if (thread->joinable()) thread->join();
    };
  };
  w.show_splash = std::move(show_splash);
  return w;
}

SelfCheckOutcome run_startup_check(const std::function<SelfCheckOutcome()>& check, const StartupWaits& waits) {
  Completion done;
  SelfCheckOutcome outcome;
  const std::function<void()> join = waits.start_worker([&] {
    outcome = check();
    done.finish();
  });
  const StartupWaits::Clock::time_point due_at = waits.now() + SPLASH_DELAY;
  if (!done.finished()) {
    waits.show_splash(SplashControl{[&done] { return done.finished(); }, [&waits, due_at] { return waits.now() >= due_at; }});
  }
  waits.wait_until(done, StartupWaits::Clock::time_point::max());
  // finish may still be inside notify_all when the wait returns; the join keeps done and outcome
  // alive until the worker has left them.
  join();
  return outcome;
}

}  // namespace kest
