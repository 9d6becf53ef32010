// The update run's downloading records: what the footer shows while files
// arrive. The downloads report their bytes and speed; the meter turns those
// reports into RunProgress records of the run, at most one per 100 ms while a
// known total is not yet reached.
#pragma once

#include <chrono>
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

 private:
  RunProgress& record_;
  const ProgressSender& channel_;
  std::function<Clock::time_point()> now_;
  Clock::time_point last_report_{};
  std::string path_;
};

}  // namespace kest
