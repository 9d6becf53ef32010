// A small A2S_INFO server for the tests and the local demo. It answers on a
// loopback address with a configurable name, map and player counts; it can demand
// the challenge step, stay silent, reply with a split-packet header or with
// garbage, and accept TCP connections on the same port. Loopback only, by design.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/net.h"
#include "platform/tcp.h"
#include "server_status/a2s_reply.h"

namespace kest::a2s {

enum class ReplyMode : std::uint8_t {
  Info,     // the information reply
  Silent,   // requests are read, never answered
  Split,    // the information reply cut in two packets with the split header
  Garbage,  // bytes that are no A2S reply at all
};

struct ResponderConfig {
  std::string address = "127.0.0.1";  // a loopback address
  std::uint16_t port = 0;             // 0: a free port chosen by the system
  std::string name = "KEST RUST";
  std::string map = "Procedural Map";
  std::string folder = "rust";
  std::string game = "Rust";
  std::uint8_t players = 0;
  std::uint8_t max_players = 100;
  bool challenge = false;  // answer a request without the right challenge with a challenge
  Challenge challenge_bytes{0x4B, 0x45, 0x53, 0x54};
  ReplyMode mode = ReplyMode::Info;
  bool tcp = false;  // also accept (and close at once) TCP connections on the port; 127.0.0.1 only
  // Sent as it is in place of the information reply.
  std::optional<std::string> raw_reply;
  // Answers come from a second socket with another port, not from the queried one.
  bool reply_from_other_port = false;
  // Called on the responder's thread with the 1-based number of each A2S request,
  // before it is answered.
  std::function<void(std::size_t)> on_request;
};

// The whole information datagram as a Rust server sends it.
std::string info_reply(const ResponderConfig& config);
// The 9-byte challenge reply.
std::string challenge_reply(const Challenge& challenge);
// The two packets of a split reply carrying the information reply.
std::vector<std::string> split_reply(const ResponderConfig& config);
// A datagram that is no A2S reply.
std::string garbage_reply();

class Responder {
 public:
  // Binds and starts serving on threads of its own.
  static Result<std::unique_ptr<Responder>> start(ResponderConfig config);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  platform::IpEndpoint endpoint() const { return endpoint_; }
  std::uint16_t port() const { return endpoint_.port; }

  // Every A2S request received so far, in order, as bytes.
  std::vector<std::string> requests() const;
  // TCP connections accepted so far.
  std::size_t tcp_connections() const { return tcp_connections_.load(); }

  // Stops serving and closes the sockets; also done by the destructor.
  void stop();

 private:
  explicit Responder(ResponderConfig config) : config_(std::move(config)) {}
  void serve_udp();
  void serve_tcp();
  void answer(const std::string& request, const platform::IpEndpoint& from);
  void send(const std::string& bytes, const platform::IpEndpoint& to);

  ResponderConfig config_;
  platform::IpEndpoint endpoint_;
  platform::UdpSocket udp_;
  platform::UdpSocket other_udp_;
  platform::TcpServerSocket tcp_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> tcp_connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread udp_thread_;
  std::thread tcp_thread_;
};

}  // namespace kest::a2s
