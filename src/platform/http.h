// Blocking HTTP/1.1 client with TLS. One interface, two backends: libcurl on
// Linux, WinHTTP on Windows. A client is safe to share between threads; idle
// keep-alive connections are pooled and reused across requests and threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kest::platform {

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{20'000};
  // Connect, send and the whole body; a request may ask for a shorter one.
  std::chrono::milliseconds total_timeout{600'000};
  // No byte for this long (while waiting for the response, then between pieces
  // of the body) ends the request: a stalled connection, or one that a sleeping
  // or hibernated computer left dead, does not wait out the whole-request timeout.
  std::chrono::milliseconds stall_timeout{60'000};
  int max_redirects = 10;
  std::chrono::seconds idle_connection_lifetime{60};
  std::chrono::seconds tcp_keepalive{30};
  int max_idle_per_host = 12;
};

enum class HttpMethod { Get, Head };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces the client's whole-request timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// A response whose headers have arrived; the body is read in chunks.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  // Status code of the final response (after redirects).
  virtual int status() const = 0;
  // The announced exact body length: Content-Length of a response that is neither
  // chunked nor content-encoded. For HEAD, the length a GET would have.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The value of a header of the final response (name compared without regard
  // to ASCII case; the first when repeated), without surrounding white space.
  // Nothing when the response has no such header.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // Reads up to `capacity` bytes of the body; 0 means the body has ended. A body
  // that the server ends early (connection closed before the announced length)
  // ends the stream as well: callers compare the count with content_length().
  // A body without an announced length that ends early (a chunked body whose
  // last chunk never came), a broken connection or a timeout gives the library's
  // error text.
  virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;

  // Receives the whole rest of the body, handing it to `sink` in chunks of at
  // most `max_chunk` bytes as they arrive, without the extra copy of read() where
  // the backend can. A sink that answers false
  // stops the transfer; the result is then success and the sink keeps its own
  // reason. End of body and read errors are as with read().
  using BodySink = std::function<bool(const char* data, std::size_t size)>;
  virtual Status read_each(std::size_t max_chunk, const BodySink& sink);

  // The rest of the body when it holds at most `limit` bytes. A longer one sets
  // `longer` and gives what came up to the limit: it is read no further (nor at
  // all when its announced length is already more). Read errors are as with read().
  Result<std::string> read_at_most(std::uint64_t limit, bool& longer);
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and waits for the final response's headers. Fails with the
  // library's error text (name resolution, connection, TLS, timeout, redirects),
  // or with proxy_sign_in_error when the proxy answers 407. A server that could
  // not be reached, and a link that went away (here or while a body is read),
  // give ErrorCode::NoConnection: no name, a refused or failed connection, a
  // reset or end before the answer, no answer or no byte for the stall time.
  virtual Result<std::unique_ptr<HttpResponse>> send(const HttpRequest& request) = 0;
};

// Requests go through the proxy the system names for their URL, or direct when
// none applies. Windows: the player's Internet Options (automatic detection,
// the setup script, the proxy server and its exceptions), through WinHTTP's own
// automatic proxy where it has one (Windows 8.1 and later) and worked out here
// from the same settings otherwise. Linux: the usual variables (http_proxy,
// https_proxy, all_proxy, no_proxy), as curl reads them.
Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options);

// What a proxy that asks for a sign-in (HTTP 407) ends a request with:
// "Прокси-сервер требует входа (HTTP 407): {proxy} — …" in Russian, then the
// same in English, code ErrorCode::ProxyAuthRequired. Without a proxy name the
// text leaves it out.
Error proxy_sign_in_error(std::string_view proxy);

// A 206 answer whose Content-Range names one range ("bytes first-last/total")
// may carry no more bytes than that range: the response given back fails the
// read that would go past it, with "ответ 206 длиннее диапазона ({n} байт)",
// however the body is framed (a chunked one has no length to check up front).
// Every other response is given back as it is. Both backends pass their
// responses through this.
std::unique_ptr<HttpResponse> bound_partial_body(std::unique_ptr<HttpResponse> response);

// The standard reason phrase of a status code, "<unknown status code>" when none.
const char* http_reason_phrase(int status);

// "404 Not Found": the number, a space and the reason phrase.
std::string http_status_text(int status);

}  // namespace kest::platform
