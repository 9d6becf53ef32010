#include "platform/http.h"

#include <charconv>
#include <memory>

namespace kest::platform {

namespace {

// The whole text must be decimal digits: from_chars skips no white space and takes no sign for an
// unsigned type. "+5", "12x" and a value past 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The length of the one range of "bytes first-last/total" (or ".../*").
std::optional<std::uint64_t> single_range_length(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = number(value.substr(0, dash));
  const auto last = number(value.substr(dash + 1, slash - dash - 1));
  // Both ends are inclusive, so 0 to UINT64_MAX would hold one byte more than 64 bits can count
  // and the sum below would wrap to 0.
  if (!first || !last || *last < *first || *last - *first == UINT64_MAX) return std::nullopt;
  // "bytes 0-499/1234" gives 499 - 0 + 1 = 500.
  return *last - *first + 1;
}

// Keeps received_ <= limit_ across read() and read_each(), which share the count and may be mixed.
// That invariant is what lets limit_ - received_ be computed without wrapping.
class PartialBodyBound final : public HttpResponse {
 public:
  PartialBodyBound(std::unique_ptr<HttpResponse> inner, std::uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}

  int status() const override { return inner_->status(); }
  std::optional<std::uint64_t> content_length() const override { return inner_->content_length(); }
  std::optional<std::string> header(std::string_view name) const override { return inner_->header(name); }

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    auto n = inner_->read(buffer, capacity);
    if (!n) return n;
    // With a limit of 500 and 400 received, a piece of 100 passes and one of 101 fails. By then
    // the bytes are already in the caller's buffer, but they are not counted.
    if (*n > limit_ - received_) return fail(too_long());
    received_ += *n;
    return n;
  }

  // The sink is wrapped so that each chunk is checked before the caller sees it; a chunk that
  // crosses the limit is withheld whole.
  Status read_each(std::size_t max_chunk, const BodySink& sink) override {
    bool longer = false;
    auto read = inner_->read_each(max_chunk, [&](const char* data, std::size_t size) {
      if (size > limit_ - received_) {
        longer = true;
        return false;
      }
      // Counted before the sink runs, so a chunk on which the sink stops still uses up its part of
      // the range.
      received_ += size;
      return sink(data, size);
    });
    // Tested before `read`, which reports success when the wrapped sink answered false.
    if (longer) return fail(too_long());
    return read;
  }

 private:
  std::string too_long() const { return "ответ 206 длиннее диапазона (" + std::to_string(limit_) + " байт)"; }

  std::unique_ptr<HttpResponse> inner_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
};

}  // namespace

std::unique_ptr<HttpResponse> bound_partial_body(std::unique_ptr<HttpResponse> response) {
  // A null response passes through unchanged, and the test for it must precede the status() call.
  if (!response || response->status() != 206) return response;
  const auto range = response->header("Content-Range");
  const auto length = range ? single_range_length(*range) : std::nullopt;
  // Without a readable single range there is no limit to enforce, so the 206 is returned
  // unwrapped.
  if (!length) return response;
  return std::make_unique<PartialBodyBound>(std::move(response), *length);
}

Result<std::string> HttpResponse::read_at_most(std::uint64_t limit, bool& longer) {
  static constexpr std::uint64_t RESERVE_LIMIT = 512ull * 1024 * 1024;
  longer = false;
  std::string body;
  const auto announced = content_length();
  if (announced && *announced > limit) {
    longer = true;
    return body;
  }
  // Reserving avoids regrowth, but the announced length is only the server's word: from 512 MiB up
  // the string grows with the bytes that really arrive.
  if (announced && *announced < RESERVE_LIMIT) body.reserve(static_cast<std::size_t>(*announced));
  auto read = read_each(64 * 1024, [&](const char* data, std::size_t size) {
    // body.size() never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 3 is over the remaining 2: it is dropped whole and the body stays at
    // 8.
    if (size > limit - body.size()) {
      longer = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  // A read error discards the part of the body gathered so far.
  if (!read) return read.failure();
  return body;
}

Status HttpResponse::read_each(std::size_t max_chunk, const BodySink& sink) {
  if (max_chunk == 0) max_chunk = 1;
  // Not zeroed: a small body touches only the pages it fills.
  const auto buffer = std::make_unique_for_overwrite<char[]>(max_chunk);
  for (;;) {
    auto n = read(buffer.get(), max_chunk);
    if (!n) return n.failure();
    if (n.value() == 0 || !sink(buffer.get(), n.value())) return {};
  }
}

// Returns string literals, so the pointer stays valid for the whole run and is never null.
const char* http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

Error proxy_sign_in_error(std::string_view proxy) {
  // Carries its own ": " so that both language halves read correctly with or without a proxy name.
  const std::string named = proxy.empty() ? std::string() : ": " + std::string(proxy);
  return fail("Прокси-сервер требует входа (HTTP 407)" + named +
                  " — у лаунчера нет имени и пароля для него; разрешите подключение без входа или отключите прокси"
                  " в настройках Windows. / The proxy asks for a sign-in (HTTP 407)" +
                  named + ", which the launcher cannot give; let it through without one or turn the proxy off.",
              ErrorCode::ProxyAuthRequired);
}

std::string http_status_text(int status) {
  return std::to_string(status) + " " + http_reason_phrase(status);
}

}  // namespace kest::platform
