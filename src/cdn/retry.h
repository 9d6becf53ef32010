// The pauses between tries of a download, and what a busy server asks of them.
// An overloaded origin or edge answers 503 or 429, often with Retry-After (a
// number of seconds or an HTTP date): the next try waits at least that long,
// up to RETRY_AFTER_CAP. Every pause is spread at random around the growing
// pauses of the tries, so that the many launchers a failing server turned away
// at the same moment do not all come back at the same moment.
#pragma once

#include <chrono>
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

}  // namespace kest
