// Many independent items worked on by a few threads, their results taken one by
// one in item order on the calling thread: the order of whatever the caller does
// with them (records, the first error that wins) is that of a plain loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kest {

// Runs work(i) for every i in [0, count) on up to `threads` threads and hands
// each result to take(i, result) on the calling thread in index order. Items are
// begun in index order, at most `threads` × 4 ahead of the last one taken. When
// take answers false no further item is begun, and the call returns once the
// items under way have ended (their results are dropped). An exception thrown by
// work(i) is thrown again by this call when item i's turn comes. With one thread,
// or when the system starts none, every item runs on the calling thread.
template <typename T>
void ordered_parallel(std::size_t count, unsigned threads, const std::function<T(std::size_t)>& work,
                      const std::function<bool(std::size_t, T&)>& take) {
  const auto sequential = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      T result = work(i);
      if (!take(i, result)) return;
    }
  };
  if (threads <= 1 || count <= 1) return sequential();

  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    std::size_t next = 0;   // the first item not yet begun
    std::size_t taken = 0;  // items handed to take
    bool stop = false;
  } shared;
  shared.slots.resize(count);
  const std::size_t ahead = static_cast<std::size_t>(threads) * 4;

  const auto worker = [&shared, &work, count, ahead] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.stop || shared.next >= count || shared.next < shared.taken + ahead; });
        if (shared.stop || shared.next >= count) return;
        i = shared.next++;
      }
      Slot slot;
      try {
        slot.value.emplace(work(i));
      } catch (...) {
        slot.error = std::current_exception();
      }
      {
        std::lock_guard lock(shared.mutex);
        slot.done = true;
        shared.slots[i] = std::move(slot);
      }
      shared.changed.notify_all();
    }
  };

  // Ends the workers on every way out, an exception from take included.
  struct Pool {
    Shared& shared;
    std::vector<std::thread> threads;
    ~Pool() {
      {
        std::lock_guard lock(shared.mutex);
        shared.stop = true;
      }
      shared.changed.notify_all();
      for (auto& t : threads) t.join();
    }
  } pool{shared, {}};
  const std::size_t wanted = std::min<std::size_t>(threads, count);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      pool.threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the system refused a thread: the ones started do the work
    }
  }
  if (pool.threads.empty()) return sequential();

  for (std::size_t i = 0; i < count; ++i) {
    Slot slot;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.slots[i].done; });
      slot = std::move(shared.slots[i]);
      shared.taken = i + 1;
    }
    shared.changed.notify_all();
    if (slot.error) std::rethrow_exception(slot.error);
    if (!take(i, *slot.value)) return;
  }
}

}  // namespace kest
