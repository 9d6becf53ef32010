// Many small independent items split among a few threads, each taking one
// contiguous share: no hand-over per item, so items that cost microseconds (a
// file's metadata) do not spend their time waiting on each other. The caller
// writes each item's result into its own slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace kest {

// Runs work(i) for every i in [0, count) on up to `threads` threads and returns
// once all have run. With one thread, or when the system starts none, every
// item runs on the calling thread. work must not throw.
inline void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  const std::size_t shares = std::min<std::size_t>(std::max(threads, 1u), count);
  if (shares <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  const auto run_share = [&](std::size_t share) {
    const std::size_t first = count * share / shares, end = count * (share + 1) / shares;
    for (std::size_t i = first; i < end; ++i) work(i);
  };
  std::vector<std::thread> started;
  started.reserve(shares - 1);
  std::size_t next = 1;  // share 0 is the calling thread's
  for (; next < shares; ++next) {
    try {
      started.emplace_back(run_share, next);
    } catch (const std::system_error&) {
      break;  // the system refused a thread: the calling thread does the rest
    }
  }
  run_share(0);
  for (std::size_t share = next; share < shares; ++share) run_share(share);
  for (auto& t : started) t.join();
}

}  // namespace kest
