// HTTP client over libcurl. Requests are pulled through a private multi handle per
// response, so the caller reads the body in chunks of its own size without a
// helper thread. The write callback copies straight into the caller's buffer, or
// gathers curl's pieces for the caller's sink (read_each); a chunk that finds no
// room pauses the transfer, so curl holds at most one chunk and nothing piles up
// in memory however fast the server sends.
// Name lookups and TLS sessions live in one share handle, which is what makes the
// client safe to use from several threads at once. Kept-alive connections stay
// with the multi handle that made them, and the pool of finished handles hands
// them to the next requests: libcurl's shared connection cache is not safe
// between threads (its known bug 11.11), which many requests at once turn into
// heap corruption.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/text_case.h"
#include "platform/http.h"

namespace kest::platform {

namespace {

std::once_flag g_curl_init;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The proxy the environment names for a URL, as curl picks it (no_proxy
// aside): for the logs and the player's text only.
std::string environment_proxy(std::string_view url) {
  const bool https = ascii_iequals(url.substr(0, std::min<std::size_t>(url.size(), 8)), "https://");
  const char* names_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // curl takes http_proxy in lower case only.
  const char* names_http[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  auto first = [](auto& names) -> std::string {
    for (const char* name : names)
      if (const char* value = std::getenv(name); value && *value) return value;
    return {};
  };
  return https ? first(names_https) : first(names_http);
}

class CurlShare {
 public:
  CurlShare() {
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() {
    if (share_) curl_share_cleanup(share_);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Easy and multi handles of finished requests, kept for the next ones: a new
// multi handle costs a socket pair, a new easy handle its buffers.
class HandlePool {
 public:
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // read_each's gathering buffer, kept with the handles: a fresh one for every
    // request would cost its pages again each time.
    std::unique_ptr<char[]> stage;
    std::size_t stage_cap = 0;
  };

  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (auto& h : idle_) destroy(h);
  }

  Handles take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handles h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    return Handles{curl_easy_init(), multi, nullptr, 0};
  }

  // The easy handle must be out of its multi handle.
  void give(Handles h) {
    if (!h.easy || !h.multi) return destroy(h);
    curl_easy_reset(h.easy);
    std::lock_guard lock(mutex_);
    if (idle_.size() < KEPT) return idle_.push_back(std::move(h));
    destroy(h);
  }

 private:
  // Each kept pair holds at most its last connection: this is also the number
  // of idle connections kept.
  static constexpr std::size_t KEPT = 12;
  static void destroy(const Handles& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }
  std::mutex mutex_;
  std::vector<Handles> idle_;
};

// What the client and its responses share; a response may outlive the client.
struct CurlState {
  CurlShare share;
  HandlePool handles;
};

class CurlResponse final : public HttpResponse {
 public:
  explicit CurlResponse(std::shared_ptr<CurlState> state) : state_(std::move(state)) {}
  ~CurlResponse() override {
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (headers_) curl_slist_free_all(headers_);
    state_->handles.give({easy_, multi_, std::move(stage_), stage_cap_});
  }
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  Status start(const HttpClientOptions& options, const HttpRequest& request) {
    auto handles = state_->handles.take();
    easy_ = handles.easy;
    multi_ = handles.multi;
    stage_ = std::move(handles.stage);
    stage_cap_ = handles.stage_cap;
    if (!easy_ || !multi_) return fail("curl: out of memory");
    CURLSH* share = state_->share.get();
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_SHARE, share);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, options.user_agent.c_str());
    // HTTP/1.1 like WinHTTP: the requests' "Connection" headers mean something
    // there, and each response keeps a connection of its own.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    const auto total = request.timeout.value_or(options.total_timeout);
    stall_timeout_ = options.stall_timeout;
    last_byte_ = std::chrono::steady_clock::now();
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    // Less than a byte a second for the stall time: curl counts in seconds.
    const auto stall = std::chrono::ceil<std::chrono::seconds>(options.stall_timeout);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(stall.count(), 1)));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_lifetime.count()));
    // curl has no per-host idle limit: each kept handle pair holds one idle
    // connection, and the pool keeps as many pairs as this (HandlePool::KEPT).
    curl_easy_setopt(easy_, CURLOPT_MAXCONNECTS, static_cast<long>(options.max_idle_per_host));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(RECEIVE_BUFFER));
    // The proxy comes from the environment (http_proxy, https_proxy, all_proxy,
    // no_proxy), which curl reads for every request unless told a proxy: nothing
    // here names one. A tunnel's CONNECT answer is not the server's answer: its
    // header block stays out of the header callback.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Certificates are checked against the system's trust store (curl's default).
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.method == HttpMethod::Head) curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(headers_, line.c_str());
      if (!next) return fail("curl: out of memory");
      headers_ = next;
    }
    if (headers_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail("curl: cannot start the request");
    added_ = true;

    while (!headers_done_ && !finished_) {
      if (auto st = pump(); !st) return st;
    }
    if (!headers_done_) {
      // Finished without a final header block: a failed transfer, or a response
      // curl accepted without headers.
      if (result_ != CURLE_OK && result_ != CURLE_PARTIAL_FILE) {
        long proxy_code = 0;
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
        if (proxy_code == 407) return proxy_sign_in_error(environment_proxy(request.url));
        return failure();
      }
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
      headers_done_ = true;
    }
    return {};
  }

  int status() const override { return status_; }
  std::optional<std::uint64_t> content_length() const override { return length_; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [n, v] : headers_seen_)
      if (ascii_iequals(n, name)) return v;
    return std::nullopt;
  }

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (capacity == 0) return std::size_t{0};
    if (spill_pos_ < spill_.size()) return take_spill(buffer, capacity);
    target_ = buffer;
    target_cap_ = capacity;
    target_len_ = 0;
    Status st = resume();
    while (st && target_len_ == 0 && spill_pos_ >= spill_.size() && !finished_) st = pump();
    target_ = nullptr;
    if (!st) return st.failure();
    if (target_len_ > 0) return target_len_;
    if (spill_pos_ < spill_.size()) return take_spill(buffer, capacity);
    return body_end();
  }

  Status read_each(std::size_t max_chunk, const BodySink& sink) override {
    // curl's chunks are at most its buffer size; larger ones go through read().
    if (max_chunk < RECEIVE_BUFFER) return HttpResponse::read_each(max_chunk, sink);
    while (spill_pos_ < spill_.size()) {
      const std::size_t n = std::min(max_chunk, spill_.size() - spill_pos_);
      spill_pos_ += n;
      if (!sink(spill_.data() + spill_pos_ - n, n)) return {};
    }
    spill_.clear();
    spill_pos_ = 0;
    // curl calls back with at most 16 KiB at a time; those pieces are gathered
    // so that the sink sees chunks of up to max_chunk.
    if (stage_cap_ != max_chunk) {
      stage_ = std::make_unique_for_overwrite<char[]>(max_chunk);  // untouched until used
      stage_cap_ = max_chunk;
    }
    stage_len_ = 0;
    sink_ = &sink;
    sink_stopped_ = false;
    Status st = resume();
    while (st && !sink_stopped_ && !finished_) st = pump();
    flush_stage();
    sink_ = nullptr;
    if (!st) return st;
    if (sink_stopped_) return {};
    if (auto end = body_end(); !end) return end.failure();
    return {};
  }

 private:
  static constexpr std::size_t RECEIVE_BUFFER = 256 * 1024;

  // The transfer has finished: a clean end, or the library's error.
  Result<std::size_t> body_end() const {
    if (result_ == CURLE_OK) return std::size_t{0};
    // A connection closed before the announced length ends the body; the caller
    // sees the short count. Without an announced length (a chunked body whose end
    // never came) nothing can tell the caller, so that is a read failure, as
    // with WinHTTP.
    if (result_ == CURLE_PARTIAL_FILE && length_) return std::size_t{0};
    return failure();
  }

  // The failed transfer's error: the library's text, with NoConnection where
  // the server could not be reached or the link to it went away.
  Error failure() const { return fail(error_text(), failure_code()); }

  ErrorCode failure_code() const {
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_GOT_NOTHING:  // the connection ended before an answer
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        return ErrorCode::NoConnection;
      case CURLE_OPERATION_TIMEDOUT: {
        // Connecting, waiting for the answer, or no byte for the stall time:
        // nothing comes from the server. The whole-request limit striking while
        // the body still flows (bytes came within half the stall time; curl
        // tells the two apart by the second only) is a slow transfer, not a
        // lost link.
        if (!headers_done_) return ErrorCode::NoConnection;
        const auto silent = std::chrono::steady_clock::now() - last_byte_;
        return silent >= stall_timeout_ / 2 ? ErrorCode::NoConnection : ErrorCode::Other;
      }
      default:
        return ErrorCode::Other;
    }
  }

  // Hands what the stage holds to the sink.
  void flush_stage() {
    if (stage_len_ == 0 || sink_stopped_) return;
    if (!(*sink_)(stage_.get(), stage_len_)) sink_stopped_ = true;
    stage_len_ = 0;
  }

  // Lets a paused transfer go on; curl hands over the chunk it held first.
  Status resume() {
    if (!paused_) return {};
    paused_ = false;
    const CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    return {};
  }

  Result<std::size_t> take_spill(char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, spill_.size() - spill_pos_);
    std::memcpy(buffer, spill_.data() + spill_pos_, n);
    spill_pos_ += n;
    if (spill_pos_ == spill_.size()) {
      spill_.clear();
      spill_pos_ = 0;
    }
    return n;
  }

  // One step of the transfer: let curl work, then wait for the socket if needed.
  Status pump() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (sink_) flush_stage();  // before waiting, nothing stays behind
    if (finished_ || made_progress()) return {};
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    return {};
  }

  // While reading: bytes for the caller (or a stopped sink); before that: the
  // final headers. A paused transfer waits for the caller.
  bool made_progress() const {
    if (paused_) return true;
    if (sink_) return sink_stopped_;
    if (target_) return target_len_ > 0 || spill_pos_ < spill_.size();
    return headers_done_;
  }

  std::string error_text() const {
    if (errbuf_[0] != '\0') return errbuf_;
    return curl_easy_strerror(result_);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    const std::size_t n = size * count;
    self->last_byte_ = std::chrono::steady_clock::now();
    self->header_line(std::string_view(data, n));
    return n;
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      block_headers_.clear();
      block_location_ = false;
      block_chunked_ = false;
      block_encoded_ = false;
      block_length_.reset();
      return;
    }
    const std::string_view t = trim(line);
    if (t.empty()) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return;  // interim response
      const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      if (redirect && block_location_) return;  // curl follows it (or fails at the limit)
      status_ = static_cast<int>(code);
      if (!block_chunked_ && !block_encoded_) length_ = block_length_;
      headers_seen_ = std::move(block_headers_);
      headers_done_ = true;
      return;
    }
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = trim(t.substr(0, colon));
    const std::string_view value = trim(t.substr(colon + 1));
    block_headers_.emplace_back(name, value);
    if (ascii_iequals(name, "content-length")) {
      block_length_ = parse_u64(value);
    } else if (ascii_iequals(name, "transfer-encoding")) {
      if (!ascii_iequals(value, "identity")) block_chunked_ = true;
    } else if (ascii_iequals(name, "content-encoding")) {
      if (!ascii_iequals(value, "identity")) block_encoded_ = true;
    } else if (ascii_iequals(name, "location")) {
      block_location_ = true;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    const std::size_t n = size * count;
    self->last_byte_ = std::chrono::steady_clock::now();
    if (self->sink_) {
      if (self->stage_len_ + n > self->stage_cap_) self->flush_stage();
      if (!self->sink_stopped_) {
        if (n >= self->stage_cap_) {
          if (!(*self->sink_)(data, n)) self->sink_stopped_ = true;
        } else {
          std::memcpy(self->stage_.get() + self->stage_len_, data, n);
          self->stage_len_ += n;
        }
        return n;
      }
    } else if (self->target_ && self->spill_pos_ >= self->spill_.size()) {
      const std::size_t room = self->target_cap_ - self->target_len_;
      if (n <= room) {
        std::memcpy(self->target_ + self->target_len_, data, n);
        self->target_len_ += n;
        return n;
      }
      if (self->target_len_ == 0) {
        // A chunk larger than the caller's whole buffer: the rest waits here.
        std::memcpy(self->target_, data, room);
        self->target_len_ = room;
        self->spill_.append(data + room, n - room);
        return n;
      }
    }
    // No room now (before the first read, or the caller's buffer is taken): curl
    // keeps this chunk and stops receiving until the next read.
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  std::shared_ptr<CurlState> state_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::chrono::milliseconds stall_timeout_{0};
  std::chrono::steady_clock::time_point last_byte_{};  // of the answer, as it came
  int status_ = 0;
  std::optional<std::uint64_t> length_;
  std::vector<std::pair<std::string, std::string>> headers_seen_;  // of the final response

  // The header block being received (a redirect's or an interim one is dropped).
  std::vector<std::pair<std::string, std::string>> block_headers_;
  bool block_location_ = false;
  bool block_chunked_ = false;
  bool block_encoded_ = false;
  std::optional<std::uint64_t> block_length_;

  char* target_ = nullptr;
  std::size_t target_cap_ = 0;
  std::size_t target_len_ = 0;
  std::string spill_;
  std::size_t spill_pos_ = 0;

  const BodySink* sink_ = nullptr;
  bool sink_stopped_ = false;
  std::unique_ptr<char[]> stage_;
  std::size_t stage_cap_ = 0;
  std::size_t stage_len_ = 0;
  bool paused_ = false;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options)
      : options_(std::move(options)), state_(std::make_shared<CurlState>()) {}
  bool ok() const { return state_->share.get() != nullptr; }

  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest& request) override {
    auto response = std::make_unique<CurlResponse>(state_);
    if (auto st = response->start(options_, request); !st) return st.failure();
    if (response->status() == 407) return proxy_sign_in_error(environment_proxy(request.url));
    return bound_partial_body(std::move(response));
  }

 private:
  HttpClientOptions options_;
  std::shared_ptr<CurlState> state_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  CURLcode init = CURLE_OK;
  std::call_once(g_curl_init, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return fail(curl_easy_strerror(init));
  auto client = std::make_shared<CurlClient>(options);
  if (!client->ok()) return fail("curl: cannot create the connection pool");
  return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace kest::platform
