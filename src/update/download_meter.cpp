/*
 * Turns the byte counts of a running transfer into the run's progress record and sends a copy of
 * that record for display. The caller keeps the public counters up to date and names the file with
 * begin_file; report then throttles, works out percentage and speed, and writes the status line.
 * The record and the channel are held by reference, so both must outlive the meter. Nothing here
 * locks, so calls on one meter or one RunSpeed must not overlap.
 */
#include "update/download_meter.h"

#include <algorithm>
#include <charconv>

#include "common/saturating.h"

namespace kest {

namespace {

constexpr double MIB = 1048576.0;

// std::to_chars ignores the locale, so the decimal separator is a point on every system.
std::string fixed1(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string downloading_status(std::uint64_t number, std::uint64_t total, std::string_view path) {
  return "Загрузка (" + std::to_string(number) + "/" + std::to_string(total) + "): " + std::string(path);
}

std::optional<double> RunSpeed::add(Clock::time_point now, std::uint64_t received_so_far) {
  // With samples at 0, 1, 2, 3 and 4 s, the call at 4 s drops the one at 0 s, because the next is
  // already 3 s old, and measures from 1 s.
  samples_.emplace_back(now, received_so_far);
  // The oldest sample still inside the window is the baseline; older ones go.
  while (samples_.size() > 2 && now - samples_[1].first >= SPEED_WINDOW) samples_.pop_front();
  const auto& [then, before] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - then).count();
  if (seconds < 0.2) return std::nullopt;
  // The total can shrink when a file's try starts over; unsigned subtraction would then wrap to a
  // huge speed, so the growth counts as zero.
  const std::uint64_t grown = received_so_far > before ? received_so_far - before : 0;
  return static_cast<double>(grown) / seconds / MIB;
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
  // An unknown length or a completed file passes at once, so the last count of a file is not
  // swallowed by the throttle.
  if (now - last_report_ < REPORT_INTERVAL && progress.known && received < expected) return;
  last_report_ = now;
  const bool with_total = progress.known && expected != 0;
  const double fraction =
      with_total ? std::min(static_cast<double>(received) / static_cast<double>(expected), 1.0) : 0.0;
  record_.bytes_done = add_saturating(bytes_before, received);
  const std::uint64_t ahead = others_received ? others_received() : 0;
  const std::uint64_t all = add_saturating(record_.bytes_done, ahead);
  const std::uint64_t total = std::max<std::uint64_t>(files_total, 1);
  // By bytes, 50 of 200 MiB give 25; by files, 3 done of 10 and half of the fourth give 35.
  const double percent = planned_bytes != 0
                             ? static_cast<double>(all) / static_cast<double>(planned_bytes) * 100.0
                             : (static_cast<double>(files_done) + fraction) / static_cast<double>(total) * 100.0;
  // Clamped before the cast, since a larger value might not fit in eight bits; 99 is the most
  // shown while files still arrive.
  const auto whole = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 99.0));
  // By bytes the bar never goes back while files arrive (a file's try that
  // starts over counts its bytes again).
  record_.percent = planned_bytes != 0 ? std::max(record_.percent, whole) : whole;
  const double speed = run_speed ? run_speed->add(now, all).value_or(progress.speed) : progress.speed;
  const std::string head = downloading_status(add_saturating(files_done, 1), files_total, path_);
  const std::string amount = with_total ? fixed1(static_cast<double>(received) / MIB) + "/" +
                                              fixed1(static_cast<double>(expected) / MIB)
                                        : fixed1(static_cast<double>(received) / MIB);
  record_.status = head + " · " + amount + " МБ · " + fixed1(speed) + " МБ/с";
  channel_.send(record_);
}

}  // namespace kest
