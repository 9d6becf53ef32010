/*
 * Works out how long to pause after a failed try, and waits for a mirror that cannot be reached.
 * http_status_failure reads a busy server's Retry-After through server_wait and notes it by URL in
 * ServerWaits; pause_after_try takes that note later and hands it to retry_pause with a jitter
 * value. Text that is no valid number or date yields nothing, which leaves the ordinary pause.
 * NetworkWait lets one thread at a time probe, while the others wait for its outcome and share its
 * time budget. Its mutex is released during probes, sleeps and callbacks.
 */
#include "cdn/retry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "cdn/content_client.h"
#include "common/scope_guard.h"
#include "common/text_case.h"
#include "common/white_space.h"
#include "platform/random.h"

namespace kest {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Digits only, at most `most` of them; nothing otherwise.
std::optional<std::uint64_t> number(std::string_view text, std::size_t most) {
  // The length limit also keeps the sum below from overflowing: the callers allow 9 digits at
  // most.
  if (text.empty() || text.size() > most) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Gives 1 for "jan" up to 12 for "dec", in any letter case, as std::chrono::month counts them.
std::optional<unsigned> month_of(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (ascii_iequals(name, names[i])) return static_cast<unsigned>(i + 1);
  return std::nullopt;
}

// "hh:mm:ss"
std::optional<seconds> time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = number(text.substr(0, 2), 2), m = number(text.substr(3, 2), 2), s = number(text.substr(6, 2), 2);
  // Second 60 is let through for a leap second: "23:59:60" gives 86400 s, which moment() turns
  // into midnight of the next day.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return seconds{*h * 3600 + *m * 60 + *s};
}

// Takes month and time as optionals so that the three date forms can pass on their parse results
// unchecked; a missing one gives nothing here.
std::optional<system_clock::time_point> moment(std::uint64_t year, std::optional<unsigned> month, std::uint64_t day,
                                               std::optional<seconds> time) {
  if (!month || !time || year < 1900 || year > 9999) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{*month},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Catches what the digit checks cannot, such as day 0 or 30 February.
  if (!date.ok()) return std::nullopt;
  return system_clock::time_point{std::chrono::sys_days{date}.time_since_epoch() + *time};
}

// The value cut at single spaces (asctime pads a one-digit day with a second
// space: empty fields are dropped).
std::vector<std::string_view> fields(std::string_view text) {
  // The fields are views into `text`, so they must not outlive it.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a further space, find gives npos and the minimum makes the rest of the text the last
    // field. At a second space in a row, end equals at and nothing is added.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

// Tells the three forms apart by the number of fields and the shape of the first one. The weekday
// is judged by its length and comma only, never compared with the date.
std::optional<system_clock::time_point> parse_http_date(std::string_view value) {
  const auto f = fields(value);
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
    const auto day = number(f[1], 2);
    const auto year = number(f[3], 4);
    // number() only limits the length from above, so a year such as "94" has to be turned away
    // here.
    if (!day || !year || f[3].size() != 4) return std::nullopt;
    return moment(*year, month_of(f[2]), *day, time_of_day(f[4]));
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is of this
  // century unless that puts it more than 50 years ahead.
  if (f.size() == 4 && f[0].size() > 4 && f[0].back() == ',' && f[3] == "GMT") {
    const std::string_view d = f[1];
    // Checks the fixed layout first, so that the substr calls below cut "06-Nov-94" into 06, Nov
    // and 94.
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    const auto day = number(d.substr(0, 2), 2);
    const auto yy = number(d.substr(7, 2), 2);
    if (!day || !yy) return std::nullopt;
    const std::uint64_t year = *yy + (*yy >= 70 ? 1900 : 2000);
    return moment(year, month_of(d.substr(3, 3)), *day, time_of_day(f[2]));
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (f.size() == 5 && f[0].size() == 3) {
    const auto day = number(f[2], 2);
    const auto year = number(f[4], 4);
    if (!day || !year || f[4].size() != 4) return std::nullopt;
    return moment(*year, month_of(f[1]), *day, time_of_day(f[3]));
  }
  return std::nullopt;
}

std::optional<seconds> parse_retry_after(std::string_view text, system_clock::time_point now) {
  const std::string trimmed = trim_white_space(text);
  const std::string_view value = trimmed;
  if (value.empty()) return std::nullopt;
  // An HTTP date starts with a weekday, so a leading digit means a count of seconds. "1.5" comes
  // this way too and fails in number().
  if (value.front() >= '0' && value.front() <= '9') {
    // More digits than any wait worth honouring is still a long wait.
    if (value.size() > 9) {
      if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
      // Far above RETRY_AFTER_CAP, so retry_pause falls back to the ordinary pause.
      return seconds{999'999'999};
    }
    const auto n = number(value, 9);
    if (!n) return std::nullopt;
    return seconds{*n};
  }
  const auto when = parse_http_date(value);
  if (!when) return std::nullopt;
  if (*when <= now) return seconds{0};
  // A part of a second still to wait is waited in full.
  return std::chrono::ceil<seconds>(*when - now);
}

std::optional<seconds> server_wait(const platform::HttpResponse& response, system_clock::time_point now) {
  if (response.status() != 503 && response.status() != 429) return std::nullopt;
  const auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  // A Date that cannot be read leaves the caller's `now` in place. With Date 08:49:37 and
  // Retry-After 08:50:07 the wait is 30 s, however wrong the local clock is.
  if (const auto date = response.header("Date"))
    if (const auto server_now = parse_http_date(trim_white_space(*date))) now = *server_now;
  return parse_retry_after(*value, now);
}

void ServerWaits::note(const std::string& url, seconds wait) {
  std::lock_guard lock(mutex_);
  // A later answer for the same URL replaces the earlier wait; the two are not added up.
  waits_.insert_or_assign(url, wait);
}

std::optional<seconds> ServerWaits::take(const std::string& url) {
  std::lock_guard lock(mutex_);
  const auto it = waits_.find(url);
  if (it == waits_.end()) return std::nullopt;
  const seconds wait = it->second;
  // Forgotten once taken, so that an old wait does not lengthen the pause after a later, unrelated
  // failure.
  waits_.erase(it);
  return wait;
}

Error http_status_failure(const ContentClient& client, const std::string& url, const platform::HttpResponse& response) {
  // The note is found again only under the same URL text, so pause_after_try must be given the
  // `url` used here.
  if (client.server_waits)
    if (const auto wait = server_wait(response, system_clock::now())) client.server_waits->note(url, *wait);
  return fail("HTTP " + platform::http_status_text(response.status()), http_error_code(response.status()));
}

JitterSource make_jitter_source() {
  struct Shared {
    std::mutex mutex;
    std::mt19937_64 engine;
  };
  // Copies of the returned function share this one engine and its mutex, so threads draw from a
  // single sequence instead of repeating each other's numbers.
  auto shared = std::make_shared<Shared>();
  std::array<unsigned char, 8> seed{};
  std::uint64_t s = 0;
  if (platform::system_random_bytes(seed.data(), seed.size())) {
    for (unsigned char b : seed) s = (s << 8) | b;
  } else {
    s = std::random_device{}();
  }
  shared->engine.seed(s);
  return [shared] {
    std::lock_guard lock(shared->mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(shared->engine);
  };
}

// With a step of 1000 ms and attempt 2 the base is 2000 ms: jitter 0 gives 1000, 0.5 gives 2000
// and 1 gives 3000. If the server asked for 10 s, the same jitters give 10000, 11000 and 12000,
// never less than it asked for.
std::chrono::milliseconds retry_pause(int attempt, std::chrono::milliseconds step,
                                      std::optional<seconds> server_asked, double jitter) {
  jitter = std::clamp(jitter, 0.0, 1.0);
  const double base = static_cast<double>((step * std::max(attempt, 1)).count());
  if (server_asked && *server_asked <= RETRY_AFTER_CAP)
    return std::chrono::milliseconds{*server_asked} +
           std::chrono::milliseconds{static_cast<std::int64_t>(base * jitter)};
  return std::chrono::milliseconds{static_cast<std::int64_t>(base * (0.5 + jitter))};
}

std::chrono::milliseconds pause_after_try(const ContentClient& client, int attempt, const std::string& url) {
  const auto asked = client.server_waits ? client.server_waits->take(url) : std::nullopt;
  return retry_pause(attempt, RETRY_PAUSE_STEP, asked, client.jitter ? client.jitter() : 0.5);
}

std::chrono::milliseconds NetworkWait::spent() const {
  std::lock_guard lock(mutex_);
  return spent_;
}

NetworkWait::Outcome NetworkWait::wait_for_mirror(const ContentClient& client, const std::string& base) {
  // The player hears of the wait only once the mirror does not answer: a try
  // that stalled while the mirror still answers goes on without a word.
  bool told = false;
  const auto tell = [&] {
    if (told || !client.network_waiting) return;
    told = true;
    client.network_waiting(true);
  };
  // Declared before the lock and so destroyed after it: the closing network_waiting(false) runs
  // with the mutex released, on every way out.
  ScopeGuard over([&] {
    if (told) client.network_waiting(false);
  });
  std::unique_lock lock(mutex_);
  for (;;) {
    if (client.cancel.cancelled()) return Outcome::Cancelled;
    if (!probing_) {
      probing_ = true;
      // Must be released here: probe_until_answered locks the same mutex to charge time, and
      // joining threads need it to see that a probe is running.
      lock.unlock();
      const Outcome outcome = probe_until_answered(client, base, tell);
      lock.lock();
      probing_ = false;
      // Counter, outcome and probing_ change under one lock, so a joiner that sees the new count
      // also sees the outcome that belongs to it.
      ++ended_;
      last_ = outcome == Outcome::Cancelled ? std::nullopt : std::optional<Outcome>(outcome);
      lock.unlock();
      changed_.notify_all();
      return outcome;
    }
    // Another thread probes the same mirror: its outcome is this wait's too.
    // Its cancel may not be this one's, so this one is asked now and then.
    const std::uint64_t seen = ended_;
    lock.unlock();
    tell();
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds{50}, [&] { return ended_ != seen; });
    // After a timeout, or when the probing thread was cancelled, the loop starts over: this thread
    // checks its own cancel and takes over the probing if nobody else does it.
    if (ended_ != seen && last_) return *last_;
  }
}

NetworkWait::Outcome NetworkWait::probe_until_answered(const ContentClient& client, const std::string& base,
                                                      const std::function<void()>& not_answered) {
  using std::chrono::milliseconds;
  const auto now = [&] { return client.now ? client.now() : std::chrono::steady_clock::now(); };
  const auto charge = [&](milliseconds d) {
    std::lock_guard lock(mutex_);
    spent_ += d;
    return spent_;
  };
  for (;;) {
    if (client.cancel.cancelled()) return Outcome::Cancelled;
    const auto before = now();
    const Status answer = check_health(client, base);
    const milliseconds spent = charge(std::chrono::duration_cast<milliseconds>(now() - before));
    // Any error but NoConnection shows that the server was reached, so it ends the wait as well.
    if (answer || answer.code() != ErrorCode::NoConnection) return Outcome::Answered;
    not_answered();
    // Tested after the probe, so a call that starts with the bound already spent still gets one
    // chance to find the mirror back.
    if (spent >= bound_) return Outcome::Spent;
    // The last pause is cut to what remains: with 119 s of 120 s spent it lasts 1 s, and one final
    // probe follows.
    for (milliseconds left = std::min<milliseconds>(NETWORK_PROBE_INTERVAL, bound_ - spent); left.count() > 0;) {
      if (client.cancel.cancelled()) return Outcome::Cancelled;
      const milliseconds step = std::min(left, NETWORK_WAIT_STEP);
      client.sleep(step);
      // Charges the step's nominal length, not a measured one; only the probes are timed by the
      // client's clock.
      charge(step);
      left -= step;
    }
  }
}

}  // namespace kest
