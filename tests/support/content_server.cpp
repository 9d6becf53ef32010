/*
 * Serves files and preset documents over HTTP/1.1 on the loopback interface, and can spoil chosen
 * replies so that a client's error handling can be exercised. An acceptor thread hands each
 * connection to a worker thread, which answers its requests in turn until one side ends it. For a
 * request, the path selects a document or file, the range headers narrow it, and at most one
 * queued fault alters its status, lengths, framing or ending. `mutex_` guards the settings, faults
 * and logs, while `net_mutex_` and `net_changed_` coordinate a simulated network outage between
 * workers, the acceptor and the caller.
 */
#include "support/content_server.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "platform/http.h"
#include "platform/paths.h"

namespace kest::test {

namespace {

using namespace std::chrono_literals;

// ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A carriage return is dropped at the end but not at the start. A string of blanks gives an empty
// one, because `b` stops at `e`.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// "%41" becomes 4 * 16 + 1 = 65, 'A'. A '%' without two hex digits after it fails the whole
// string, and '+' stays a plus.
std::optional<std::string> percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return out;
}

// Both ends are inclusive, as in the header; `last` is empty for an open range such as "100-".
struct Range {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// "bytes=100-199" gives 100 and 199. The suffix form "bytes=-500" is refused, and `first` may
// still exceed `last` or the file size, so callers must check both.
std::optional<Range> parse_range(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string range_text = value.substr(6);
  const auto dash = range_text.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    Range r;
    r.first = std::stoull(range_text.substr(0, dash));
    // Numbers that do not parse or overflow make stoull throw, which the catch below turns into no
    // range.
    if (dash + 1 < range_text.size()) r.last = std::stoull(range_text.substr(dash + 1));
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

// Returns false when the file is gone or the connection broke.
bool send_file_range(platform::TcpConnection& s, const std::filesystem::path& file, std::uint64_t offset,
                     std::uint64_t count, std::uint64_t chunk, const std::function<bool()>& between,
                     std::atomic<std::uint64_t>& sent, std::uint64_t& sent_here) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  // At least one byte, since an empty buffer would keep `count` from shrinking, and at most 256
  // KiB. The buffer size is also the amount sent between two calls of `between`.
  std::vector<char> buf(static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk, 256 * 1024))));
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size()));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    // A short read means the file ends before the requested range does; the reply breaks off
    // instead of being padded.
    if (static_cast<std::size_t>(in.gcount()) != n) return false;
    if (!s.send_all(std::string_view(buf.data(), n))) return false;
    // `sent` is shared between connections, `sent_here` belongs to this call. Both grow piece by
    // piece, so they are right even when a later piece fails.
    sent += n;
    sent_here += n;
    count -= n;
    // Not called after the last piece, so a finished body has no trailing delay.
    if (count > 0 && between && !between()) return false;
  }
  return true;
}

// ETag and Last-Modified as nginx makes them: from the file's modification time
// and size.
std::string validator_headers(const std::filesystem::path& file, std::uint64_t size) {
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(file, ec);
  // Without a modification time there are no validator lines, and then no If-Range can match
  // either.
  if (ec) return {};
  // Counted from the file clock's own epoch, which need not be 1970. That is enough for a tag that
  // is compared for equality; the date below converts to system time first.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(since),
                static_cast<unsigned long long>(size));
  const auto seconds = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch())
          .count());
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down for times before 1970 too: -1 second gives (-1 - 86399) / 86400 = day -1, and
  // `rest` becomes 86399, the last second of that day.
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const long long rest = seconds - days * 86400;
  // Day 0 was a Thursday, hence the order of the table. The second modulo keeps the index in 0..6
  // for negative days: -1 gives 6, Wednesday.
  const char* weekday = kDays[((days % 7) + 7) % 7];
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  // Days now count from 1 March of year 0, in eras of 400 years or 146097 days. For 1970-01-01,
  // 719468 gives era 4 and day 135080 of it, then year 369 of the era and day 306 of that year.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, which puts the leap day at the end of the year. Day 306 gives
  // month 10, which is January, and day 1.
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char date[64];
  std::snprintf(date, sizeof date, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", weekday, day,
                kMonths[month - 1], year, rest / 3600, rest / 60 % 60, rest % 60);
  return std::string("ETag: ") + etag + "\r\nLast-Modified: " + date + "\r\n";
}

}  // namespace

// Port 0 lets the system pick a free port, which is remembered so that the listener can reopen on
// it after an outage. The acceptor starts last because it uses the listener at once; a failure to
// listen throws.
ContentServer::ContentServer(std::filesystem::path root)
    : root_(std::move(root)), launcher_folder_(root_ / "launcher") {
  auto l = platform::TcpServerSocket::listen_loopback(0);
  if (!l) throw std::runtime_error("content server: " + l.error());
  listener_ = std::move(l.value());
  port_ = listener_.port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

ContentServer::~ContentServer() {
  stop_ = true;
  {
    // Taking the lock after setting `stop_` means a waiter has either seen the flag or is already
    // waiting, so the notification is not lost between its check and its wait.
    std::lock_guard lock(net_mutex_);
    net_changed_.notify_all();
  }
  // The acceptor goes first: it is what adds to `workers_`, so the list is final once it has
  // ended.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without holding `mutex_`, which a worker may still need in order to finish its request.
  for (auto& t : workers) t.join();
}

std::string ContentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ContentServer::set_manifest(std::string text) { set_document("/api/manifest", std::move(text)); }
void ContentServer::set_config(std::string text) { set_document("/api/config", std::move(text)); }
void ContentServer::set_block_digests(std::string text) { set_document("/api/blocks", std::move(text)); }
// An empty `text` removes the document. Documents are looked up before files, so one set under
// "/files/..." hides the file of that path.
void ContentServer::set_document(const std::string& path, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text)
    documents_[path] = std::move(*text);
  else
    documents_.erase(path);
}
// Applies to "/api/health", whose body stays "ok" whatever the status. That path is tested before
// the documents, so a document set there is not served.
void ContentServer::set_health_status(int status) {
  std::lock_guard lock(mutex_);
  health_status_ = status;
}
void ContentServer::set_launcher_folder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  launcher_folder_ = std::move(folder);
}
void ContentServer::set_blocks_folder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  blocks_folder_ = std::move(folder);
}
// With a folder set, requests under "/files/" and "/blocks/" that name a digest are served from
// it; without one they go by their path.
void ContentServer::set_store_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  store_folder_ = std::move(folder);
}
// The hook runs on the worker thread of the connection, possibly on several at once.
void ContentServer::set_request_hook(std::function<void(const LoggedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  request_hook_ = std::move(hook);
}
void ContentServer::set_validators(bool on) {
  std::lock_guard lock(mutex_);
  validators_ = on;
}
// A negative `times` never runs out; a positive one is the number of requests to hit. For an
// outage the expected requests are counted before the fault becomes visible, so a worker that
// takes it finds the count in place. The two locks are held one after the other, not together.
void ContentServer::add_fault(const std::string& path, Fault fault) {
  if (fault.kind == Fault::Kind::Outage) {
    std::lock_guard lock(net_mutex_);
    outage_requests_ += fault.times > 0 ? fault.times : 1;
  }
  std::lock_guard lock(mutex_);
  faults_.emplace_back(path, std::move(fault));
}

// Counts file bodies sent plainly, whole or as a single range, under the decoded path. Chunked and
// multipart bodies are not included, and a body is added once its sending has ended or failed.
std::uint64_t ContentServer::file_bytes_sent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = file_bytes_.find(path);
  return it == file_bytes_.end() ? 0 : it->second;
}

// Called by a worker that has sent its share of a reply and still holds its connection open. It
// returns when the server has become unreachable, so that a client which then reconnects finds
// nothing listening.
void ContentServer::reach_outage() {
  std::unique_lock lock(net_mutex_);
  ++outage_reached_;
  net_changed_.notify_all();
  // With two outage requests the first waits here for the second, so that both replies break off
  // together. After 10 seconds the network goes down regardless.
  net_changed_.wait_for(lock, 10s, [&] { return outage_reached_ >= outage_requests_ || stop_; });
  down_ = true;
  net_changed_.notify_all();
  // The listener closes, and so does every connection that waits for a request
  // (a client's pooled one would otherwise still reach the server).
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms because a worker leaving its idle state lowers `idle_` without notifying.
  while ((listening_ || idle_ > 0) && !stop_ && std::chrono::steady_clock::now() < until)
    net_changed_.wait_for(lock, 5ms);
}

// The acceptor does the reopening; this waits for it and returns false if the port was not open
// again within 10 seconds. The counts restart at zero for the next outage.
bool ContentServer::come_back() {
  std::unique_lock lock(net_mutex_);
  down_ = false;
  outage_requests_ = 0;
  outage_reached_ = 0;
  net_changed_.notify_all();
  net_changed_.wait_for(lock, 10s, [&] { return listening_ || stop_.load(); });
  return listening_;
}
// Drops pending faults but leaves the network as it is: if it is down, it stays down until
// come_back.
void ContentServer::clear_faults() {
  {
    std::lock_guard lock(net_mutex_);
    outage_requests_ = 0;
    outage_reached_ = 0;
  }
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<LoggedRequest> ContentServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Compares the decoded path without its query; the method must match in case.
int ContentServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// The first usable entry in the order added wins, and a copy of it is returned. Used-up entries
// stay in the list with `times` 0 and are passed over. With `spared` 2 and `times` 1, two matching
// requests go through and the third is hit.
std::optional<Fault> ContentServer::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& [p, f] : faults_) {
    if (p != path || (f.method && *f.method != method) || f.times == 0) continue;
    // A spared request ends the search, so a later entry for the same path does not apply to it.
    if (f.spared > 0) {
      --f.spared;
      return std::nullopt;
    }
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

// Sleeps in steps of at most 5 ms so that the destructor is not held up by a long delay; false
// means the server is stopping.
bool ContentServer::pause(std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(5ms, end - std::chrono::steady_clock::now()));
  }
  return !stop_;
}

// While the server runs, this thread alone closes and reopens the listener. Other threads set
// `down_` and wait for `listening_` to follow.
void ContentServer::accept_loop() {
  while (!stop_) {
    {
      std::unique_lock lock(net_mutex_);
      if (down_ && listening_) {
        listener_.close();
        listening_ = false;
        net_changed_.notify_all();
      } else if (!down_ && !listening_) {
        // The same port again, as a computer whose network came back finds it.
        if (auto l = platform::TcpServerSocket::listen_loopback(port_)) {
          listener_ = std::move(l.value());
          listening_ = true;
          net_changed_.notify_all();
        }
      }
      // Also reached when the port could not be taken again; the next pass retries after 20 ms or
      // an earlier notification.
      if (!listening_) {
        net_changed_.wait_for(lock, 20ms);
        continue;
      }
    }
    // Waits outside `net_mutex_` and for 50 ms at most, so that a stop or an outage is noticed
    // without a new client. An error ends the loop, while an empty result just starts another
    // pass.
    auto r = listener_.accept(50ms);
    if (!r) break;
    if (!r.value()) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, s = std::move(*r.value())]() mutable { serve(std::move(s)); });
  }
  listener_.close();
}

// Requests are expected to have no body: what follows a head is taken as the next head. Leaving
// the loop with `break` ends the connection in an orderly way at the bottom, whereas a `return`
// skips that.
void ContentServer::serve(platform::TcpConnection stream) {
  std::string pending;
  char buf[16384];
  for (;;) {
    // Read one request head. A connection that waits for one is gone while
    // the network is down.
    std::size_t end;
    {
      // The guard lowers the count on the early returns below as well; reach_outage waits for it
      // to come to zero.
      ++idle_;
      struct Idle {
        std::atomic<int>& count;
        ~Idle() { --count; }
      } idle{idle_};
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        // Tested only while no complete head is buffered, so a request that has already arrived is
        // still answered.
        if (stop_ || down_) return;
        if (!stream.wait_readable(50ms)) continue;
        auto n = stream.recv(buf, sizeof buf);
        if (!n || n.value() == 0) return;
        pending.append(buf, n.value());
      }
    }
    const std::string head = pending.substr(0, end);
    // Removes the head and its blank line. Bytes beyond it belong to the next request and stay for
    // the next pass.
    pending.erase(0, end + 4);

    LoggedRequest req;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    // If there is no first space, `sp1 + 1` wraps to 0 and this search finds none either, so the
    // check below covers both. "GET /a HTTP/1.1" has spaces at 3 and 6, which gives the target
    // "/a".
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // The last header line has no line break left, since `head` was cut before it.
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const auto colon = line.find(':');
      // Names are stored in lower case for the lookups below. Of a repeated header the last value
      // stays, and a line without a colon is skipped.
      if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
      pos = e + 2;
    }
    std::string raw_path = req.target.substr(0, req.target.find('?'));
    // A path with a broken escape is kept as it was sent.
    req.path = percent_decode(raw_path).value_or(raw_path);
    std::function<void(const LoggedRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(req);
      hook = request_hook_;
    }
    // Called without `mutex_`, so the hook may use the server's own methods. It runs after logging
    // and before the fault and the content are chosen, so what it sets already applies to this
    // request.
    if (hook) hook(req);
    // The digest a request names, when it names one ("?sha256=H").
    std::optional<std::string> named_digest;
    if (const auto query = req.target.find('?'); query != std::string::npos) {
      const std::string q = req.target.substr(query + 1);
      // The query must be exactly "sha256=" and 64 lower-case hex digits; with upper case or a
      // further parameter no digest is named, and the path decides.
      const bool hex = q.size() == 7 + 64 && q.rfind("sha256=", 0) == 0 &&
                       q.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
      if (hex) named_digest = q.substr(7);
    }
    const bool head_only = req.method == "HEAD";
    bool keep_alive = lower(req.headers.count("connection") ? req.headers["connection"] : "") != "close";

    // Counts this request as being answered until the end of this pass of the loop.
    struct Answering {
      std::atomic<int>& now;
      Answering(std::atomic<int>& n, std::atomic<int>& most) : now(n) {
        const int at = ++now;
        int seen = most.load();
        // Raises the peak to `at` unless another thread has stored a higher one. A failed exchange
        // reloads `seen`, so the comparison is made again with the current value.
        while (at > seen && !most.compare_exchange_weak(seen, at)) {
        }
      }
      ~Answering() { --now; }
    } answering(answering_, most_at_once_);

    std::optional<Fault> fault = take_fault(req.method, req.path);
    // After the delay a hanging request is answered as usual.
    if (fault && fault->kind == Fault::Kind::Hang && !pause(fault->delay)) return;
    if (fault && fault->kind == Fault::Kind::Drop) {
      stream.reset();
      return;
    }

    // A HEAD reply announces the length of the body but leaves the body out. False means that
    // sending failed and the connection is to be given up.
    auto reply_text = [&](int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) -> bool {
      std::string out = "HTTP/1.1 " + platform::http_status_text(status) + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n" +
                        (keep_alive ? "" : "Connection: close\r\n");
      for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
      out += "\r\n";
      if (!head_only) out += body;
      return static_cast<bool>(stream.send_all(out));
    };

    // Documents.
    std::optional<std::string> text;
    int status = 200;
    // At most one of `text` and `file` is set below; with neither, the reply becomes "not found".
    std::optional<std::filesystem::path> file;
    {
      std::lock_guard lock(mutex_);
      if (req.path == "/api/health") {
        status = health_status_;
        text = "ok";
      } else if (auto doc = documents_.find(req.path); doc != documents_.end()) {
        text = doc->second;
      } else if (req.path.rfind("/api/", 0) == 0) {
        status = 404;
      } else if (store_folder_ && named_digest &&
                 (req.path.rfind("/files/", 0) == 0 || req.path.rfind("/blocks/", 0) == 0)) {
        // A digest starting "ab" lies in the subfolder "ab" under its full digest; the rest of the
        // request path plays no part.
        file = *store_folder_ / named_digest->substr(0, 2) / *named_digest;
      } else if (req.path.rfind("/files/", 0) == 0) {
        file = root_ / u8path(req.path.substr(7));
      } else if (req.path.rfind("/launcher/", 0) == 0) {
        file = launcher_folder_ / u8path(req.path.substr(10));
      } else if (req.path.rfind("/blocks/", 0) == 0 && blocks_folder_) {
        file = *blocks_folder_ / u8path(req.path.substr(8));
      } else {
        status = 404;
      }
    }
    // Comes before the file is looked at, so the path need not exist. A fault with status 0
    // redirects with 302.
    if (fault && fault->kind == Fault::Kind::Redirect) {
      const std::string out = "HTTP/1.1 " + platform::http_status_text(fault->status ? fault->status : 302) +
                              "\r\nLocation: " + fault->location + "\r\nContent-Length: 0\r\n" +
                              (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
      if (!stream.send_all(out)) return;
      if (!keep_alive) break;
      continue;
    }
    if (fault && fault->kind == Fault::Kind::Status) {
      if (!reply_text(fault->status, "fault", fault->headers)) return;
      if (!keep_alive) break;
      continue;
    }

    std::string body;
    std::uint64_t size = 0;
    std::string content_type = "application/octet-stream";
    if (file) {
      std::error_code ec;
      // A missing file turns into a text body with 404, which the faults further down can still
      // alter.
      if (!std::filesystem::is_regular_file(*file, ec)) {
        status = 404;
        file.reset();
        text = "not found";
      } else {
        size = std::filesystem::file_size(*file, ec);
      }
    } else if (!text) {
      text = "not found";
    }
    if (text) {
      body = *text;
      size = body.size();
    }

    // Range. With If-Range, only while the validator it names is still the
    // file's own; otherwise the whole file.
    std::uint64_t offset = 0, count = size;
    bool partial = false;
    bool validators;
    {
      std::lock_guard lock(mutex_);
      validators = validators_;
    }
    // Empty for documents and with validators off; an If-Range header then fails and the whole
    // body is sent.
    const std::string validator_lines = file && validators ? validator_headers(*file, size) : std::string();
    bool range_applies = true;
    if (req.headers.count("if-range")) {
      const std::string& wanted = req.headers["if-range"];
      // Searches for the complete header line up to its line break, so part of a tag or date does
      // not match. A tag must come with its quotes.
      range_applies = !wanted.empty() && (validator_lines.find("ETag: " + wanted + "\r\n") != std::string::npos ||
                                          validator_lines.find("Last-Modified: " + wanted + "\r\n") != std::string::npos);
    }
    const bool several_ranges = req.headers.count("range") && req.headers["range"].find(',') != std::string::npos;
    // The list of ranges is ignored and the whole file goes out with 200; a single range is still
    // honoured.
    if (several_ranges && fault && fault->kind == Fault::Kind::SingleRangeOnly) range_applies = false;
    if (several_ranges && fault && fault->kind == Fault::Kind::NoSeveralRanges && status == 200 && file) {
      if (!reply_text(416, "")) return;
      if (!keep_alive) break;
      continue;
    }
    if (status == 200 && file && several_ranges && range_applies &&
        !(fault && fault->kind == Fault::Kind::IgnoreRange)) {
      // multipart/byteranges: each part with its own Content-Range.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // offset, count
      std::string ranges = req.headers["range"].substr(6);
      // `<=` lets a trailing comma produce an empty last piece, which parse_range refuses. One
      // unusable range discards the others too, and the reply is 416.
      for (std::size_t start = 0; start <= ranges.size();) {
        const std::size_t comma = std::min(ranges.find(',', start), ranges.size());
        auto r = parse_range("bytes=" + ranges.substr(start, comma - start));
        if (!r || r->first >= size || (r->last && *r->last < r->first) || req.headers["range"].rfind("bytes=", 0) != 0) {
          parts.clear();
          break;
        }
        // A range past the end is shortened: for 100 bytes, "90-199" becomes 90 to 99, a count of
        // 10.
        const std::uint64_t last = std::min(r->last.value_or(size - 1), size - 1);
        parts.emplace_back(r->first, last - r->first + 1);
        start = comma + 1;
      }
      if (parts.empty()) {
        if (!reply_text(416, "")) return;
        if (!keep_alive) break;
        continue;
      }
      const std::string boundary = "kest-test-boundary-0123";
      // The false total appears in the part headers alone; the data and the offsets stay right.
      const std::uint64_t named_total = fault && fault->kind == Fault::Kind::BadMultipart ? size + 1 : size;
      std::string multipart;
      std::ifstream in(*file, std::ios::binary);
      for (const auto& [offset, count] : parts) {
        multipart += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                     std::to_string(offset) + "-" + std::to_string(offset + count - 1) + "/" +
                     std::to_string(named_total) + "\r\n\r\n";
        std::string data(static_cast<std::size_t>(count), '\0');
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(data.data(), static_cast<std::streamsize>(count));
        multipart += data;
      }
      multipart += "\r\n--" + boundary + "--\r\n";
      // From here on it is a body like a document's, so the faults apply to it.
      status = 206;
      // Without `file` the single-range step below is skipped and the assembled body is sent.
      // `partial` stays false, so the reply has no Content-Range of its own.
      file.reset();
      body = std::move(multipart);
      size = count = body.size();
      content_type = "multipart/byteranges; boundary=" + boundary;
    }
    if (status == 200 && file && req.headers.count("range") && range_applies &&
        !(fault && fault->kind == Fault::Kind::IgnoreRange)) {
      auto r = parse_range(req.headers["range"]);
      // Also refuses every range of an empty file, for which `size - 1` would wrap around.
      if (r && r->first < size) {
        const std::uint64_t last = std::min(r->last.value_or(size - 1), size - 1);
        if (last >= r->first) {
          partial = true;
          status = 206;
          offset = r->first;
          count = last - r->first + 1;
        }
      }
      // Covers ranges that cannot be parsed, start past the end or run backwards, such as "5-3".
      if (!partial) {
        if (!reply_text(416, "")) return;
        if (!keep_alive) break;
        continue;
      }
    }
    // `announced` goes into Content-Length, `send_count` is what is really sent, and `count` stays
    // the true length that Content-Range describes. The faults work by making these disagree.
    std::uint64_t announced = count;
    std::uint64_t send_count = count;
    bool has_length = true;
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::Truncate:
          // Here `bytes` is what is held back: of 1000 with `bytes` 100, 1000 are announced and
          // 900 sent before the connection closes.
          send_count = count > fault->bytes ? count - fault->bytes : 0;
          keep_alive = false;
          break;
        case Fault::Kind::ShortParts:
          // Length and body agree with each other but fall short of the Content-Range, so the
          // connection can go on.
          if (partial) announced = send_count = count > fault->bytes ? count - fault->bytes : 0;
          break;
        case Fault::Kind::NoLength:
          has_length = false;
          // Without a length, closing the connection is what marks the end of the body.
          keep_alive = false;
          break;
        case Fault::Kind::HugeLength:
          announced = fault->bytes;
          keep_alive = false;
          break;
        case Fault::Kind::Reset:
          // Unlike with Truncate, `bytes` is the amount sent before the break.
          send_count = std::min(count, fault->bytes);
          break;
        case Fault::Kind::Outage:
          send_count = std::min(count, fault->bytes);
          keep_alive = false;
          break;
        default:
          break;
      }
    }
    const bool endless = fault && fault->kind == Fault::Kind::Endless;
    const bool long_parts = fault && fault->kind == Fault::Kind::LongParts && partial;
    const bool chunked = fault && (fault->kind == Fault::Kind::Chunked || fault->kind == Fault::Kind::ChunkedCut ||
                                   fault->kind == Fault::Kind::ChunkedReset || endless || long_parts);
    if (chunked) {
      // The chunk sizes replace Content-Length.
      has_length = false;
      if (fault->kind == Fault::Kind::ChunkedCut || fault->kind == Fault::Kind::ChunkedReset) {
        send_count = count > fault->bytes ? count - fault->bytes : 0;
        keep_alive = false;
      }
      if (endless || long_parts) keep_alive = false;
    }
    std::string out = "HTTP/1.1 " + platform::http_status_text(status) + "\r\n";
    if (has_length) out += "Content-Length: " + std::to_string(announced) + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (partial)
      out += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + count - 1) + "/" +
             std::to_string(size) + "\r\n";
    out += "Accept-Ranges: bytes\r\nContent-Type: " + content_type + "\r\n";
    out += validator_lines;
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!stream.send_all(out)) return;
    if (chunked && !head_only) {
      // Chunks of 64 KiB. A cut body stops inside a chunk, after `send_count`
      // bytes of the body, and never sends the last (empty) chunk.
      if (file) {
        std::ifstream in(*file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        body.assign(static_cast<std::size_t>(count), '\0');
        in.read(body.data(), static_cast<std::streamsize>(count));
        // The headers are already out, so a file that has shrunk since can only end the
        // connection.
        if (static_cast<std::uint64_t>(in.gcount()) != count) return;
      }
      // Repeats the body, each copy as one chunk. An empty body is replaced because a chunk of
      // size 0 would end the reply.
      if (endless) {
        // Until the client goes away (or the server stops).
        if (body.empty()) body = "x";
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", body.size());
        const std::string piece = hex + body + "\r\n";
        while (!stop_ && stream.send_all(piece)) body_bytes_ += body.size();
        return;
      }
      const bool complete = fault->kind == Fault::Kind::Chunked || long_parts;
      std::size_t at = 0, left = static_cast<std::size_t>(std::min<std::uint64_t>(send_count, body.size()));
      while (at < body.size() && left > 0) {
        // `size` is announced and `n` is sent. For a body of 100000 cut to 70000, the first chunk
        // is complete with 65536; the second announces 34464 but carries 4464 and no closing line
        // break.
        const std::size_t size = std::min<std::size_t>(64 * 1024, body.size() - at);
        const std::size_t n = std::min(size, left);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", size);
        std::string piece = hex + body.substr(at, n);
        if (n == size) piece += "\r\n";
        if (!stream.send_all(piece)) return;
        body_bytes_ += n;
        at += n;
        left -= n;
      }
      // The range itself has been sent in full; the filler makes the body longer than
      // Content-Range states, in valid chunks and with a proper last chunk.
      if (long_parts) {
        // Filler past the range, until `bytes` are sent or the client goes away.
        const std::string filler(64 * 1024, 'x');
        for (std::uint64_t extra = fault->bytes; extra > 0 && !stop_;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(extra, filler.size()));
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", n);
          if (!stream.send_all(hex + filler.substr(0, n) + "\r\n")) return;
          body_bytes_ += n;
          extra -= n;
        }
      }
      if (complete && !stream.send_all("0\r\n\r\n")) return;
      // A reset where ChunkedCut goes on to the orderly close below.
      if (fault->kind == Fault::Kind::ChunkedReset) {
        stream.reset();
        return;
      }
      if (!keep_alive) break;
      continue;
    }
    if (!head_only) {
      const bool trickle = fault && fault->kind == Fault::Kind::Trickle;
      // A trickled body goes out `bytes` at a time with the fault's delay in between; at least 1,
      // so that the loop advances.
      const std::uint64_t chunk = trickle ? std::max<std::uint64_t>(1, fault->bytes) : 256 * 1024;
      std::function<bool()> between;
      if (trickle) between = [&] { return pause(fault->delay); };
      if (file) {
        std::uint64_t sent_here = 0;
        const bool sent = send_file_range(stream, *file, offset, send_count, chunk, between, body_bytes_, sent_here);
        {
          std::lock_guard lock(mutex_);
          // Added before the result is checked, so an interrupted transfer counts for what it
          // sent.
          file_bytes_[req.path] += sent_here;
        }
        if (!sent) return;
      } else {
        std::string_view rest(body.data(), static_cast<std::size_t>(std::min<std::uint64_t>(send_count, body.size())));
        while (!rest.empty()) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, rest.size()));
          if (!stream.send_all(rest.substr(0, n))) return;
          body_bytes_ += n;
          rest.remove_prefix(n);
          if (!rest.empty() && between && !between()) return;
        }
      }
    }
    // Comes after the body's first `bytes` have been handed to the connection, in contrast to
    // Drop, which resets before any reply.
    if (fault && fault->kind == Fault::Kind::Reset) {
      stream.reset();
      return;
    }
    if (fault && fault->kind == Fault::Kind::Outage) {
      reach_outage();
      return;  // closed once the server no longer listens
    }
    if (!keep_alive) break;
  }
  // Closes the sending side first, then waits up to 200 ms for the client to close or send
  // something.
  stream.shutdown_send();
  // Let the client read the end before the socket goes.
  char drain[256];
  if (stream.wait_readable(200ms)) (void)stream.recv(drain, sizeof drain);
}

}  // namespace kest::test
