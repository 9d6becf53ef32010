/*
 * Runs ordered_parallel with small lambdas and checks which items are worked on, on which thread,
 * and in what order their results arrive. A call takes an item count, a thread count, a work
 * lambda that makes the result for an index, and a take lambda that receives index and result and
 * returns whether to go on. Work on several items can overlap, so state shared there needs a mutex
 * or atomics. The take lambdas append to plain vectors, which relies on their calls not
 * overlapping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ordered_parallel.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

TEST(OrderedParallel, ResultsComeInItemOrderWhateverOrderTheyFinish) {
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(threads);
    std::vector<std::size_t> taken;
    ordered_parallel<std::string>(
        40, threads,
        [](std::size_t i) {
          // Later items finish first.
          std::this_thread::sleep_for(std::chrono::microseconds((40 - i) * 50));
          return "item" + std::to_string(i);
        },
        [&](std::size_t i, std::string& r) {
          EXPECT_EQ(r, "item" + std::to_string(i));
          taken.push_back(i);
          return true;
        });
    ASSERT_EQ(taken.size(), 40u);
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
  }
}

TEST(OrderedParallel, ItemsRunAtTheSameTimeOnSeveralThreads) {
  // Item 0 ends only once item 1 has begun: one thread alone would never get there.
  std::mutex m;
  std::condition_variable cv;
  bool second_began = false;
  bool waited_out = false;
  ordered_parallel<int>(
      2, 2,
      [&](std::size_t i) {
        std::unique_lock lock(m);
        if (i == 1) {
          second_began = true;
          cv.notify_all();
        } else {
          // The wait releases m, so item 1 can lock it and set the flag; if item 1 came first, the
          // predicate is already true. The limit turns a missing overlap into a failed check
          // instead of a hang.
          waited_out = !cv.wait_for(lock, 60s, [&] { return second_began; });
        }
        return static_cast<int>(i);
      },
      [](std::size_t, int&) { return true; });
  EXPECT_TRUE(second_began);
  EXPECT_FALSE(waited_out) << "the two items never overlapped";
}

TEST(OrderedParallel, OneThreadWorksOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::set<std::thread::id> seen;
  ordered_parallel<int>(
      5, 1,
      [&](std::size_t) {
        // The set has no lock, which holds only while one thread does the work.
        seen.insert(std::this_thread::get_id());
        return 0;
      },
      [](std::size_t, int&) { return true; });
  EXPECT_EQ(seen, std::set<std::thread::id>{caller});
}

TEST(OrderedParallel, StoppingBeginsNoFurtherItems) {
  // take stops at item 3; with 2 threads items are begun at most 8 ahead of the
  // last one taken, so nothing past item 3 + 8 is ever begun.
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> highest{0};
    std::atomic<int> begun{0};
    std::vector<std::size_t> taken;
    ordered_parallel<int>(
        1000, threads,
        [&](std::size_t i) {
          ++begun;
          std::size_t h = highest.load();
          // Keeps the maximum: a failed exchange reloads h, so item 5 stops trying once another
          // thread has stored 7.
          while (i > h && !highest.compare_exchange_weak(h, i)) {
          }
          return 0;
        },
        [&](std::size_t i, int&) {
          taken.push_back(i);
          // Item 3 is recorded before false is returned, so taken ends with 3.
          return i < 3;
        });
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_LE(highest.load(), threads == 1 ? 3u : 3u + 8u);
    EXPECT_LT(begun.load(), 1000);
  }
}

TEST(OrderedParallel, AnExceptionIsThrownAtItsItemsTurn) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::vector<std::size_t> taken;
    EXPECT_THROW(ordered_parallel<int>(
                     10, threads,
                     [](std::size_t i) {
                       if (i == 4) throw std::runtime_error("item 4");
                       return 0;
                     },
                     [&](std::size_t i, int&) {
                       taken.push_back(i);
                       return true;
                     }),
                 std::runtime_error);
    // Items after 4 may already have been worked on with 3 threads, but their results must not
    // reach take.
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3}));
  }
}

TEST(OrderedParallel, NoItemsNoCalls) {
  int calls = 0;
  // Both lambdas raise the same counter, so a call to either one would show.
  ordered_parallel<int>(
      0, 4, [&](std::size_t) { return ++calls; }, [&](std::size_t, int&) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kest
