/*
 * Accepts connections on one thread and serves each on a worker thread of its own. A worker reads
 * one request head, records its first line, then refuses it, opens a tunnel or rewrites the head
 * and passes it to the upstream port. The read loops wait in steps of 50 ms and look at the stop
 * flag between them, which lets the destructor join the threads. The mutex guards the recorded
 * lines, the log file writes and the list of workers.
 */
#include "support/forward_proxy.h"

#include <fstream>
#include <stdexcept>

namespace kest::test {

namespace {

using namespace std::chrono_literals;

// Folds ASCII letters only, whatever the locale; HTTP field names are compared without regard to
// case.
bool starts_with_nocase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Passes what one side sends to the other until `from` ends its stream; false
// when the proxy is stopping or a side failed.
bool relay(platform::TcpConnection& from, platform::TcpConnection& to, const std::atomic<bool>& stop) {
  char buf[65536];
  for (;;) {
    if (stop) return false;
    // A wait that brings nothing goes round again, so a silent peer does not keep the stop flag
    // from being seen.
    if (!from.wait_readable(50ms)) continue;
    auto n = from.recv(buf, sizeof buf);
    if (!n) return false;
    if (n.value() == 0) return true;
    if (!to.send_all(std::string_view(buf, n.value()))) return false;
  }
}

}  // namespace

ForwardProxy::ForwardProxy(std::uint16_t upstream_port, std::uint16_t port,
                           std::optional<std::filesystem::path> log_file)
    : upstream_(upstream_port), log_file_(std::move(log_file)) {
  auto listener = platform::TcpServerSocket::listen_loopback(port);
  if (!listener) throw std::runtime_error("proxy: cannot listen: " + listener.error());
  listener_ = std::move(listener.value());
  // Read back from the listener, because port 0 leaves the choice to the system.
  port_ = listener_.port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() {
  stop_ = true;
  // The acceptor goes first: once it has ended, nothing adds to workers_ and the swap below takes
  // them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out so that they are joined without the lock. A worker may still be
    // waiting for it in record(), and joining with it held would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string ForwardProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ForwardProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ForwardProxy::record(const std::string& line) {
  std::lock_guard lock(mutex_);
  requests_.push_back(line);
  if (log_file_) {
    std::ofstream log(*log_file_, std::ios::app | std::ios::binary);
    log << line << '\n';
  }
}

void ForwardProxy::accept_loop() {
  while (!stop_) {
    auto r = listener_.accept(50ms);
    if (!r) break;
    if (!r.value()) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, s = std::move(*r.value())]() mutable { serve(std::move(s)); });
  }
  listener_.close();
}

// One request a connection: the answer carries "Connection: close" from the
// upstream (the forwarded request asks for it), so the client opens a new one
// for its next request and every request shows in the record.
void ForwardProxy::serve(platform::TcpConnection client) {
  std::string pending;
  char buf[16384];
  std::size_t end;
  // The head may arrive in several pieces, so the search runs over all that has been gathered.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (stop_) return;
    if (!client.wait_readable(50ms)) continue;
    auto n = client.recv(buf, sizeof buf);
    if (!n || n.value() == 0) return;
    pending.append(buf, n.value());
  }
  const std::string head = pending.substr(0, end);
  // Bytes read past the blank line are the start of a body or of tunnel data and must be passed
  // on, not lost.
  const std::string rest = pending.substr(end + 4);
  const std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // Recorded before any answer, so requests that end in 407 or 502 show up in requests() too.
  record(request_line);

  if (credentials_) {
    (void)client.send_all(
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"kest-test\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n");
    client.shutdown_send();
    return;
  }

  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);

  auto upstream = platform::TcpConnection::connect_loopback(upstream_);
  if (!upstream) {
    (void)client.send_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (method == "CONNECT") {
    if (!client.send_all("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (!rest.empty() && !upstream->send_all(rest)) return;
    // A tunnel carries both directions at once: this thread brings the upstream's bytes back while
    // the worker sends the client's. It uses the worker's locals by reference, so it has to be
    // joined before they go.
    std::thread back([&] {
      relay(*upstream, client, stop_);
      client.shutdown_send();
    });
    relay(client, *upstream, stop_);
    // Passes on the end of the client's stream while the other direction stays open for what the
    // upstream still sends.
    upstream->shutdown_send();
    back.join();
    return;
  }

  // The absolute form becomes the origin form the upstream server expects.
  if (const auto scheme = target.find("://"); scheme != std::string::npos) {
    const auto path = target.find('/', scheme + 3);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  std::string forwarded = method + " " + target + request_line.substr(sp2) + "\r\n";
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The head was cut before its final CRLF, so its last field has no line end of its own.
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    // The client's own connection fields are dropped, so that the "Connection: close" added below
    // is the only word on it.
    if (starts_with_nocase(line, "connection:") || starts_with_nocase(line, "proxy-connection:") ||
        starts_with_nocase(line, "keep-alive:"))
      continue;
    forwarded += line + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n" + rest;
  if (!upstream->send_all(forwarded)) return;
  relay(*upstream, client, stop_);
  client.shutdown_send();
}

}  // namespace kest::test
