#include "update/download_meter.h"

#include <algorithm>
#include <charconv>

#include "common/saturating.h"

namespace kest {

namespace {

constexpr double MIB = 1048576.0;

std::string fixed1(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string downloading_status(std::uint64_t number, std::uint64_t total, std::string_view path) {
  return "Загрузка (" + std::to_string(number) + "/" + std::to_string(total) + "): " + std::string(path);
}

DownloadMeter::DownloadMeter(RunProgress& record, const ProgressSender& channel, std::function<Clock::time_point()> now)
    : record_(record), channel_(channel), now_(std::move(now)) {
  last_report_ = now_();
}

void DownloadMeter::begin_file(std::string manifest_path) {
  path_ = std::move(manifest_path);
  last_report_ = now_();
}

void DownloadMeter::report(const TransferProgress& progress) {
  const auto now = now_();
  const std::uint64_t received = progress.received;
  const std::uint64_t expected = progress.expected;
  if (now - last_report_ < REPORT_INTERVAL && progress.known && received < expected) return;
  last_report_ = now;
  const bool with_total = progress.known && expected != 0;
  const double fraction =
      with_total ? std::min(static_cast<double>(received) / static_cast<double>(expected), 1.0) : 0.0;
  record_.bytes_done = add_saturating(bytes_before, received);
  const std::uint64_t total = std::max<std::uint64_t>(files_total, 1);
  const double percent = (static_cast<double>(files_done) + fraction) / static_cast<double>(total) * 100.0;
  record_.percent = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 99.0));
  const std::string head = downloading_status(add_saturating(files_done, 1), files_total, path_);
  const std::string amount = with_total ? fixed1(static_cast<double>(received) / MIB) + "/" +
                                              fixed1(static_cast<double>(expected) / MIB)
                                        : fixed1(static_cast<double>(received) / MIB);
  record_.status = head + " · " + amount + " МБ · " + fixed1(progress.speed) + " МБ/с";
  channel_.send(record_);
}

}  // namespace kest
