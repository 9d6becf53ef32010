// The pauses between tries of a download, and what a busy server asks of them.
// An overloaded origin or edge answers 503 or 429, often with Retry-After (a
// number of seconds or an HTTP date): the next try waits at least that long,
// up to RETRY_AFTER_CAP. Every pause is spread at random around the growing
// pauses of the tries, so that the many launchers a failing server turned away
// at the same moment do not all come back at the same moment.
//
// A try that could not reach the server at all (ErrorCode::NoConnection: the
// computer slept, or lost its network) is followed by a wait for the mirror to
// answer again (NetworkWait), so that the next try finds the network back and
// completes what earlier tries kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/http.h"

namespace kest {

// The longest Retry-After a try waits for. A server that asks for more gets
// the ordinary pause after a failed try, as if it had asked for nothing.
inline constexpr std::chrono::seconds RETRY_AFTER_CAP{60};

// The seconds a Retry-After value asks for: delta-seconds ("120"), or an HTTP
// date (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete RFC 850
// and asctime forms) counted from `now`; a date already past asks for 0.
// Nothing for anything else (a negative or fractional number, a broken date).
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The moment an HTTP date names; nothing when it is not one of the three forms.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view value);

// What a busy server's answer asks the next try to wait: the Retry-After of a
// 503 or 429 answer, counted from the answer's own Date when it has one (the
// server's clock, whatever the player's says) and from `now` otherwise. Nothing
// for other answers, or one without a readable Retry-After.
std::optional<std::chrono::seconds> server_wait(const platform::HttpResponse& response,
                                                std::chrono::system_clock::time_point now);

// What busy servers asked of the next try, by URL: the wait a 503 or 429
// answer named (server_wait), noted when the answer comes and taken by the
// tries of that URL when one fails. Shared by all copies of a run's client
// (ContentClient::server_waits); safe between threads.
class ServerWaits {
 public:
  void note(const std::string& url, std::chrono::seconds wait);
  // The wait noted for the URL since the last take, and forgets it.
  std::optional<std::chrono::seconds> take(const std::string& url);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::seconds> waits_;
};

struct ContentClient;

// The error of an answer to a request for `url` that is not 2xx: "HTTP {status
// text}" with its code (http_error_code). The wait a busy server named is noted
// in the client's server_waits.
Error http_status_failure(const ContentClient& client, const std::string& url, const platform::HttpResponse& response);

// A number in [0, 1) at random, for the spread of the pauses; tests put a
// fixed sequence in its place.
using JitterSource = std::function<double()>;

// A source for a run, seeded from the system's generator; safe to share
// between threads.
JitterSource make_jitter_source();

// The pause after failed try `attempt` (1-based) of `step` × attempt: spread
// evenly over half to one and a half times that (`jitter` gives where; 0.5 is
// the pause itself). When the failed try's server asked for a wait of at most
// RETRY_AFTER_CAP, the pause is that wait plus up to one such step more.
std::chrono::milliseconds retry_pause(int attempt, std::chrono::milliseconds step,
                                      std::optional<std::chrono::seconds> server_asked, double jitter);

// retry_pause for the client's tries of `url` (RETRY_PAUSE_STEP) after failed
// try `attempt`: with the wait a busy server named during that try, spread by
// the client's jitter source (none: no spread).
std::chrono::milliseconds pause_after_try(const ContentClient& client, int attempt, const std::string& url);

// How long one run waits in all for its mirror to answer again, over every
// file and thread of the run. A laptop that wakes from sleep, or finds its
// Wi-Fi again, is back on the network within 5 to 30 seconds; two minutes
// cover that with room for a slow access point or a VPN that reconnects,
// while a network that stays away longer ends the run with its error instead
// of leaving the player before a launcher that seems stuck.
inline constexpr std::chrono::seconds NETWORK_WAIT_BOUND{120};
// The pause between two probes of the mirror while the run waits for it.
inline constexpr std::chrono::seconds NETWORK_PROBE_INTERVAL{3};
// The pauses between probes are slept in steps this long, each through the
// client's sleep: a cancel ends the wait after one step at most.
inline constexpr std::chrono::milliseconds NETWORK_WAIT_STEP{250};

// The wait of one run for its mirror after tries that could not reach it
// (ContentClient::network_wait, shared by all copies of the run's client).
// Safe between threads: while one thread probes, the others that wait join
// its wait and learn its outcome, so that files failing together spend the
// bound once, not each.
class NetworkWait {
 public:
  enum class Outcome : std::uint8_t {
    Answered,   // the mirror answers: the next try may go
    Spent,      // the run's bound is spent and the mirror still does not answer
    Cancelled,  // the client's cancel request came first
  };

  explicit NetworkWait(std::chrono::milliseconds bound = NETWORK_WAIT_BOUND) : bound_(bound) {}

  // Probes the mirror at `base` (check_health) until it answers, NETWORK_PROBE_INTERVAL
  // apart, the pauses slept through the client's sleep in NETWORK_WAIT_STEP
  // steps. Any answer ends the wait, and so does any failure other than
  // NoConnection (the server was reached). The time spent (the pauses, and the
  // probes by the client's clock) counts against the run's bound; once it is
  // spent a call probes once and gives Spent unless that probe is answered.
  // The client's network_waiting hears of the wait once a probe was not
  // answered (or the thread joined another's wait), and of its end.
  Outcome wait_for_mirror(const ContentClient& client, const std::string& base);

  // The time spent waiting so far.
  std::chrono::milliseconds spent() const;

 private:
  // `not_answered` hears of every probe the mirror did not answer.
  Outcome probe_until_answered(const ContentClient& client, const std::string& base,
                               const std::function<void()>& not_answered);

  const std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds spent_{0};
  bool probing_ = false;
  // Counts the waits that ended, and how the last one did (nothing when it was
  // cancelled: its joiners wait on by themselves).
  std::uint64_t ended_ = 0;
  std::optional<Outcome> last_;
};

}  // namespace kest
