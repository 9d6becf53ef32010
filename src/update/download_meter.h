// The update run's downloading records: what the footer shows while files
// arrive. The downloads report their bytes and speed; the meter turns those
// reports into RunProgress records of the run, at most one per 100 ms while a
// known total is not yet reached.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cdn/download.h"
#include "core/messages.h"

namespace kest {

inline constexpr std::chrono::milliseconds REPORT_INTERVAL{100};

// "Загрузка ({}/{}): {}" with the file's number (1-based), the planned count and
// the manifest path: the head of every downloading status.
std::string downloading_status(std::uint64_t number, std::uint64_t total, std::string_view path);

// The speed over every transfer of the run in flight: the growth of all bytes
// received (the file at hand, the files fetched ahead, the files placed) over
// the last SPEED_WINDOW.
inline constexpr std::chrono::milliseconds SPEED_WINDOW{3000};

class RunSpeed {
 public:
  using Clock = std::chrono::steady_clock;
  // All bytes received so far at `now`; gives MiB/s, or nothing until there is
  // a span of at least 200 ms to measure over.
  std::optional<double> add(Clock::time_point now, std::uint64_t received_so_far);

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

class DownloadMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Updates `record` (status, bytes_done, percent) and sends a copy of it on
  // `channel` for each report that passes the throttle.
  DownloadMeter(RunProgress& record, const ProgressSender& channel, std::function<Clock::time_point()> now = Clock::now);

  // A file's downloading begins: its path, and the throttle starts anew.
  void begin_file(std::string manifest_path);

  void report(const TransferProgress& progress);

  // The callback a download reports to.
  TransferCallback callback() {
    return [this](const TransferProgress& p) { report(p); };
  }

  std::uint64_t bytes_before = 0;  // bytes of files finished earlier in the run
  std::uint64_t files_done = 0;    // files finished or skipped so far
  std::uint64_t files_total = 1;   // files planned, at least 1
  // The plan's bytes when every planned file's length is known: the percentage
  // then follows bytes; 0: it follows files.
  std::uint64_t planned_bytes = 0;
  // Bytes of later files received meanwhile by the transfers fetching ahead.
  std::function<std::uint64_t()> others_received;
  // The run's speed over all transfers; without it, the file's own speed.
  RunSpeed* run_speed = nullptr;

 private:
  RunProgress& record_;
  const ProgressSender& channel_;
  std::function<Clock::time_point()> now_;
  Clock::time_point last_report_{};
  std::string path_;
};

}  // namespace kest
