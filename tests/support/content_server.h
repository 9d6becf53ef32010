// A small content server for the tests: a real HTTP/1.1 server on 127.0.0.1 that
// answers the launcher's endpoints from a folder and can misbehave on purpose.
//
//   /api/health           200 (or what set_health_status says)
//   /api/manifest         the text given to set_manifest (404 until set)
//   /api/config           the text given to set_config (404 until set)
//   /api/blocks           the text given to set_block_digests (404 until set)
//   any other path        a text given to set_document (signatures, for example)
//   /files/{path}         the file root/{path}; GET with or without Range (one
//                         range, or several as multipart/byteranges), HEAD;
//                         with an ETag and a Last-Modified made from the file's
//                         time and size (as nginx makes them) unless turned off;
//                         a Range with an If-Range that names another version
//                         gets the whole file
//   /blocks/{path}        the file blocks_folder/{path} (404 until a folder is set)
//   /launcher/{file}      the file launcher_folder/{file}
//
// With a store folder set, "/files/{path}?sha256={H}" and "/blocks/{path}?sha256={H}"
// (H 64 lower-case hex digits) answer from store/{first 2 of H}/{H}, 404 when the
// store lacks it, as the publisher's origin does; without one the query is
// ignored, as a plain static server ignores it.
//
// Faults are attached to a decoded request path ("/files/a b.dll") and may be
// limited to one method and to a number of requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tcp.h"

namespace kest::test {

struct Fault {
  enum class Kind {
    Status,       // answer with `status` and a short body
    Truncate,     // announce the full length, send `bytes` fewer, close
    NoLength,     // no Content-Length (GET: body until close; HEAD: no length)
    IgnoreRange,  // answer 200 with the whole file to a ranged request
    ShortParts,   // 206 answers carry `bytes` fewer than asked (honest length)
    Trickle,      // body in chunks of `bytes` with `delay` between them
    Hang,         // wait `delay` before answering at all
    Reset,        // send the headers and `bytes` of the body, then reset
    Drop,         // reset the connection without answering
    Redirect,     // answer `status` (302 when 0) with "Location: `location`"
    Chunked,      // the body in chunked transfer encoding, no Content-Length
    ChunkedCut,   // chunked, no Content-Length; `bytes` fewer sent, no last chunk, close
    ChunkedReset, // as ChunkedCut, but the connection is reset instead of closed
    SingleRangeOnly,  // a request for several ranges gets 200 and the whole file
    NoSeveralRanges,  // a request for several ranges gets 416 (as Varnish answers one)
    BadMultipart,     // the parts of a multipart answer name another file length
    Endless,          // chunked, no Content-Length: the body over and over, never a last chunk
    HugeLength,       // Content-Length (GET and HEAD) says `bytes`; the real body follows, then close
    LongParts,        // a 206 answer, chunked, carries `bytes` of filler past the range its Content-Range names
    // The network goes away in the middle of files: the answer announces its
    // full length and sends `bytes` of the body; once the requests of every
    // Outage fault added (each fault's `times`, 1 when unlimited) have come
    // that far, or 10 s passed, every connection closes and the server stops
    // listening (its port refuses connections) until come_back().
    Outage,
  };
  Kind kind = Kind::Status;
  int status = 0;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds delay{0};
  std::string location;
  // Header lines a Status answer carries besides its own ("Retry-After", "Date").
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> method;  // "GET" or "HEAD"; any when absent
  int times = -1;                     // matching requests it applies to; -1 = all
  int spared = 0;                     // matching requests answered normally first

  static Fault make(Kind kind, int status = 0, std::uint64_t bytes = 0, std::chrono::milliseconds delay = {}) {
    Fault f;
    f.kind = kind;
    f.status = status;
    f.bytes = bytes;
    f.delay = delay;
    return f;
  }
  Fault& only(std::string m) {
    method = std::move(m);
    return *this;
  }
  Fault& limit(int n) {
    times = n;
    return *this;
  }
  Fault& after(int n) {
    spared = n;
    return *this;
  }
  Fault& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct LoggedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent
  std::map<std::string, std::string> headers;  // names lower-cased
};

class ContentServer {
 public:
  explicit ContentServer(std::filesystem::path root);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }

  void set_manifest(std::string text);
  void set_config(std::string text);
  void set_block_digests(std::string text);
  // Serves the text at the decoded path; nullopt removes it (404).
  void set_document(const std::string& path, std::optional<std::string> text);
  void set_health_status(int status);
  void set_launcher_folder(std::filesystem::path folder);
  void set_blocks_folder(std::filesystem::path folder);
  // Nothing: no store (the query is ignored again).
  void set_store_folder(std::optional<std::filesystem::path> folder);
  // Called with every request before it is answered (outside the server's
  // lock: it may change documents and files, a publication that happens just
  // as the request arrives).
  void set_request_hook(std::function<void(const LoggedRequest&)> hook);
  // Whether file answers carry ETag and Last-Modified (on by default).
  void set_validators(bool on);
  void add_fault(const std::string& path, Fault fault);
  void clear_faults();

  std::vector<LoggedRequest> requests() const;
  // Requests with this method and decoded path.
  int count(const std::string& method, const std::string& path) const;
  int connections() const { return connections_.load(); }
  // The most requests that were being answered at the same moment so far.
  int most_at_once() const { return most_at_once_.load(); }
  // Body bytes handed to the system's send so far, over all requests.
  std::uint64_t body_bytes_sent() const { return body_bytes_.load(); }
  // Bytes of files (not documents) sent so far for requests of this decoded path.
  std::uint64_t file_bytes_sent(const std::string& path) const;

  // Whether an Outage is on: the port refuses connections.
  bool down() const { return down_.load(); }
  // Ends an Outage: the server listens on its port again (true once it does).
  bool come_back();

 private:
  void accept_loop();
  void serve(platform::TcpConnection stream);
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);
  bool pause(std::chrono::milliseconds d) const;
  // An Outage's request has sent its part: once all of the fault's have, the
  // server goes down; returns when it no longer listens.
  void reach_outage();

  std::filesystem::path root_;
  std::filesystem::path launcher_folder_;
  std::optional<std::filesystem::path> blocks_folder_;
  std::optional<std::filesystem::path> store_folder_;
  std::function<void(const LoggedRequest&)> request_hook_;
  bool validators_ = true;
  platform::TcpServerSocket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> answering_{0};
  std::atomic<int> most_at_once_{0};
  std::atomic<std::uint64_t> body_bytes_{0};
  std::map<std::string, std::uint64_t> file_bytes_;  // decoded path -> bytes; under mutex_

  // The network of an Outage: the acceptor closes and opens the listener as
  // `down_` asks; connections waiting for a request close while it is set.
  std::mutex net_mutex_;
  std::condition_variable net_changed_;
  std::atomic<bool> down_{false};
  bool listening_ = true;         // under net_mutex_
  int outage_requests_ = 0;       // how many requests the Outage faults cut before the network goes
  int outage_reached_ = 0;        // how many have so far
  std::atomic<int> idle_{0};      // connections waiting for their next request
  mutable std::mutex mutex_;
  std::map<std::string, std::string> documents_;  // decoded path -> text
  int health_status_ = 200;
  std::vector<std::pair<std::string, Fault>> faults_;
  std::vector<LoggedRequest> log_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kest::test
