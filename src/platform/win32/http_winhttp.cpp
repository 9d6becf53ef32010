// HTTP client over WinHTTP. WinHTTP pools keep-alive connections per session
// and its handles may be used from any thread.
//
// The proxy is the player's, from Internet Options. Where WinHTTP resolves it
// itself (the automatic access type of Windows 8.1 and later) the client has one
// session. Elsewhere the client reads the settings once and works out each
// URL's proxy: automatic detection and the setup script through
// WinHttpGetProxyForUrl, then the proxy server and its exceptions, else direct;
// each proxy gets a session of its own, opened for that proxy by name. Wine's
// WinHTTP takes the automatic access type but then connects directly whatever
// the settings say, and ignores a proxy set on a request handle: under Wine the
// client takes the second way.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

#include "common/text_case.h"
#include "platform/http.h"
#include "platform/proxy_rules.h"
#include "platform/unique_handle.h"
#include "platform/win32/utf.h"

namespace kest::platform {

namespace {

using win32::narrow;
using win32::widen;
using SteadyClock = std::chrono::steady_clock;

std::string winhttp_error_text(DWORD code) {
  LPWSTR buf = nullptr;
  DWORD n = 0;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  if (n == 0) {
    if (buf) LocalFree(buf);
    buf = nullptr;
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  std::wstring text = n ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  std::string out = text.empty() ? std::string("WinHTTP error") : narrow(text);
  return out + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return winhttp_error_text(GetLastError()); }

// WinHTTP's error with its text, NoConnection where the server could not be
// reached or the link to it went away. A timeout counts so only when it is the
// connect, response or stall timeout (`timed_out_waiting`); the whole-request
// limit striking while a body still flows is a slow transfer, not a lost link.
// Some WinHTTPs (Wine's) hand on the socket's own error instead of theirs.
Error winhttp_error(DWORD code, bool timed_out_waiting = true) {
  ErrorCode kind = ErrorCode::Other;
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
      kind = ErrorCode::NoConnection;
      break;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      if (timed_out_waiting) kind = ErrorCode::NoConnection;
      break;
    default:
      break;
  }
  return fail(winhttp_error_text(code), kind);
}

Error last_error() { return winhttp_error(GetLastError()); }

struct InternetHandleTraits {
  using Value = HINTERNET;
  static constexpr Value none = nullptr;
  static void close(Value handle) noexcept { WinHttpCloseHandle(handle); }
};
using Handle = UniqueHandle<InternetHandleTraits>;

// A header of the response: a known one by its WINHTTP_QUERY_ code, any other
// with WINHTTP_QUERY_CUSTOM and its name.
std::optional<std::wstring> query_header(HINTERNET request, DWORD info, const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> parse_u64(std::wstring_view s) {
  while (!s.empty() && s.front() == L' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == L' ') s.remove_suffix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (wchar_t c : s) {
    if (c < L'0' || c > L'9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - L'0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

DWORD clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 1;
  if (ms.count() > 0x7fffffff) return 0x7fffffff;
  return static_cast<DWORD>(ms.count());
}

class WinHttpResponse final : public HttpResponse {
 public:
  WinHttpResponse(Handle connect, Handle request, int status, std::optional<std::uint64_t> length,
                  SteadyClock::time_point deadline, std::chrono::milliseconds stall)
      : connect_(std::move(connect)), request_(std::move(request)), status_(status), length_(length),
        deadline_(deadline), stall_(stall) {}

  int status() const override { return status_; }
  std::optional<std::uint64_t> content_length() const override { return length_; }
  std::optional<std::string> header(std::string_view name) const override {
    const std::wstring wide = widen(std::string(name));
    auto value = query_header(request_.get(), WINHTTP_QUERY_CUSTOM, wide.c_str());
    if (!value) return std::nullopt;
    std::wstring_view v(*value);
    while (!v.empty() && (v.front() == L' ' || v.front() == L'\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == L' ' || v.back() == L'\t')) v.remove_suffix(1);
    return narrow(std::wstring(v));
  }

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (capacity == 0 || ended_) return std::size_t{0};
    // WinHTTP has no whole-request timeout: the receive timeout is cut to what
    // is left of it before every read, and is never longer than a stall may last.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    if (left.count() <= 0) return winhttp_error(ERROR_WINHTTP_TIMEOUT, false);
    // A receive timeout cut to what is left of the whole request is that limit.
    const bool stall_bound = stall_ <= left;
    DWORD receive = clamp_ms(std::min(left, stall_));
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive, sizeof receive);
    DWORD want = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
    // What has arrived, waiting (up to the receive timeout) only until something
    // has: a read of more waits for more (Wine's does), and a stalled server
    // would then take the bytes it did send with the failed read.
    const auto failed = [this, stall_bound](DWORD err) -> Result<std::size_t> {
      // A connection closed before the announced length ends the body; the
      // caller sees the short count.
      if (err == ERROR_WINHTTP_CONNECTION_ERROR && length_ && received_ < *length_) {
        ended_ = true;
        return std::size_t{0};
      }
      return winhttp_error(err, stall_bound);
    };
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) return failed(GetLastError());
    if (available > 0 && available < want) want = available;
    DWORD got = 0;
    if (!WinHttpReadData(request_.get(), buffer, want, &got)) return failed(GetLastError());
    if (got == 0) ended_ = true;
    received_ += got;
    return static_cast<std::size_t>(got);
  }

 private:
  Handle connect_;
  Handle request_;
  int status_;
  std::optional<std::uint64_t> length_;
  SteadyClock::time_point deadline_;
  std::chrono::milliseconds stall_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
};

// Wine's ntdll names itself: its WinHTTP has no working automatic proxy.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// GlobalFree for the strings WinHTTP hands out.
struct GlobalText {
  LPWSTR text = nullptr;
  explicit GlobalText(LPWSTR owned) : text(owned) {}
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text) GlobalFree(text);
  }
  std::string utf8() const { return text ? narrow(std::wstring(text)) : std::string(); }
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  Status open() {
    const std::wstring agent = widen(options_.user_agent);
    if (!running_under_wine()) {
      // Windows before 8.1 refuses the automatic access type.
      session_ = Handle(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
      if (session_.valid()) {
        automatic_ = true;
        configure(session_.get());
        return {};
      }
    }
    session_ = Handle(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_.valid()) return fail(last_error_text());
    configure(session_.get());
    read_internet_options();
    return {};
  }

  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest& request) override {
    // Redirects are followed here rather than by WinHTTP, so that the limit is
    // exact and a redirect status without a Location reaches the caller.
    const auto deadline = SteadyClock::now() + request.timeout.value_or(options_.total_timeout);
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
      auto sent = send_once(url, request, deadline);
      if (!sent) return sent.failure();
      const int status = sent->status;
      if (status == 407) return proxy_sign_in_error(sent->proxy);
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || !sent->location) {
        return bound_partial_body(std::make_unique<WinHttpResponse>(std::move(sent->connect),
                                                                    std::move(sent->request), status, sent->length,
                                                                    deadline, options_.stall_timeout));
      }
      if (hop >= options_.max_redirects)
        return fail("too many redirects (" + std::to_string(options_.max_redirects) + ")");
      url = resolve_location(url, narrow(*sent->location));
    }
  }

 private:
  struct Sent {
    Handle connect;
    Handle request;
    int status = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::wstring> location;
    std::string proxy;  // the proxy worked out here; empty for direct and the automatic session
  };

  static std::string resolve_location(const std::string& current, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    const std::size_t scheme_end = current.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "http" : current.substr(0, scheme_end);
    if (location.rfind("//", 0) == 0) return scheme + ":" + location;
    const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    std::size_t path_start = current.find_first_of("/?#", host_start);
    if (path_start == std::string::npos) path_start = current.size();
    const std::string origin = current.substr(0, path_start);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string path = current.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    return origin + folder + location;
  }

  Result<Sent> send_once(const std::string& target, const HttpRequest& request, SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return winhttp_error(ERROR_WINHTTP_TIMEOUT);
    std::wstring url = widen(target);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return fail(last_error_text());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return fail(winhttp_error_text(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    Sent out;
    const std::string scheme = parts.nScheme == INTERNET_SCHEME_HTTPS ? "https" : "http";
    if (!automatic_) out.proxy = proxy_for(url, scheme, narrow(host), parts.nPort);
    auto session = session_through(out.proxy);
    if (!session) return fail(session.error());
    out.connect = Handle(WinHttpConnect(*session, host.c_str(), parts.nPort, 0));
    if (!out.connect.valid()) return fail(last_error_text());
    const wchar_t* verb = request.method == HttpMethod::Head ? L"HEAD" : L"GET";
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    out.request = Handle(WinHttpOpenRequest(out.connect.get(), verb, object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags | WINHTTP_FLAG_ESCAPE_DISABLE));
    if (!out.request.valid()) return fail(last_error_text());
    HINTERNET req = out.request.get();
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    // Every wait of this request ends by the deadline: connect, send, the
    // response headers and each body read.
    const int t = static_cast<int>(clamp_ms(left));
    const int c = static_cast<int>(clamp_ms(std::min(left, options_.connect_timeout)));
    const int r = static_cast<int>(clamp_ms(std::min(left, options_.stall_timeout)));
    WinHttpSetTimeouts(req, 0, c, t, r);
    DWORD response_timeout = static_cast<DWORD>(r);
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout, sizeof response_timeout);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += widen(name) + L": " + widen(value) + L"\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return fail(last_error_text());
    // Until the answer's headers nothing has come from the server: every
    // timeout here, the whole request's included, is one of a server not reached.
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return last_error();
    if (!WinHttpReceiveResponse(req, nullptr)) return last_error();

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return fail(last_error_text());
    out.status = static_cast<int>(status);
    if (auto cl = query_header(req, WINHTTP_QUERY_CONTENT_LENGTH)) out.length = parse_u64(*cl);
    if (auto te = query_header(req, WINHTTP_QUERY_TRANSFER_ENCODING); te && !ascii_iequals(*te, L"identity"))
      out.length.reset();
    if (auto ce = query_header(req, WINHTTP_QUERY_CONTENT_ENCODING); ce && !ascii_iequals(*ce, L"identity"))
      out.length.reset();
    out.location = query_header(req, WINHTTP_QUERY_LOCATION);
    return out;
  }

  // The settings of "Use a proxy server" and of automatic configuration in the
  // player's Internet Options; none read (nothing set, or no such settings) is
  // a direct connection.
  void read_internet_options() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
    GlobalText script{ie.lpszAutoConfigUrl}, proxy{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
    auto_detect_ = ie.fAutoDetect != FALSE;
    if (script.text && *script.text) script_url_ = script.text;
    static_proxy_ = proxy.utf8();
    static_bypass_ = bypass.utf8();
  }

  void configure(HINTERNET session) const {
    const int connect = static_cast<int>(clamp_ms(options_.connect_timeout));
    const int total = static_cast<int>(clamp_ms(options_.total_timeout));
    WinHttpSetTimeouts(session, 0, connect, total, total);
    DWORD redirects = static_cast<DWORD>(std::max(options_.max_redirects, 0));
    WinHttpSetOption(session, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    // WinHTTP keeps idle connections per session on its own schedule; it has no
    // idle-lifetime or keep-alive interval knob, only a per-server cap.
    DWORD per_server = static_cast<DWORD>(std::max(options_.max_idle_per_host, 1));
    WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &per_server, sizeof per_server);
  }

  // The proxy ("host:port") for a URL by the settings read, empty for a direct
  // connection. What automatic detection or the script says for a server is
  // kept for the client's life: each answer may cost a download and a script run.
  std::string proxy_for(const std::wstring& url, std::string_view scheme, const std::string& host,
                        INTERNET_PORT port) {
    if (auto_detect_ || !script_url_.empty()) {
      const std::string origin = std::string(scheme) + "://" + host + ":" + std::to_string(port);
      std::lock_guard lock(mutex_);
      if (auto known = detected_.find(origin); known != detected_.end()) {
        if (known->second) return *known->second;
      } else {
        WINHTTP_AUTOPROXY_OPTIONS auto_options{};
        if (auto_detect_) {
          auto_options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
          auto_options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (!script_url_.empty()) {
          auto_options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
          auto_options.lpszAutoConfigUrl = script_url_.c_str();
        }
        auto_options.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO info{};
        std::optional<std::string> found;
        if (WinHttpGetProxyForUrl(session_.get(), url.c_str(), &auto_options, &info)) {
          GlobalText list{info.lpszProxy}, bypass{info.lpszProxyBypass};
          found = std::string();
          if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && list.text && !proxy_bypassed(host, bypass.utf8()))
            found = proxy_for_scheme(list.utf8(), scheme).value_or(std::string());
        }
        // Nothing detected and no script that answers: the proxy server below.
        detected_.emplace(origin, found);
        if (found) return *found;
      }
    }
    if (static_proxy_.empty() || proxy_bypassed(host, static_bypass_)) return {};
    return proxy_for_scheme(static_proxy_, scheme).value_or(std::string());
  }

  // The session for a proxy: the direct one for none.
  Result<HINTERNET> session_through(const std::string& proxy) {
    if (proxy.empty()) return session_.get();
    std::lock_guard lock(mutex_);
    auto& session = proxied_[proxy];
    if (!session.valid()) {
      const std::wstring agent = widen(options_.user_agent);
      const std::wstring name = widen(proxy);
      session = Handle(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                   WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session.valid()) return fail(last_error_text());
      configure(session.get());
    }
    return session.get();
  }

  HttpClientOptions options_;
  Handle session_;
  bool automatic_ = false;
  bool auto_detect_ = false;
  std::wstring script_url_;
  std::string static_proxy_;
  std::string static_bypass_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> detected_;
  std::map<std::string, Handle> proxied_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  auto client = std::make_shared<WinHttpClient>(options);
  if (auto st = client->open(); !st) return fail(st.error());
  return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace kest::platform
