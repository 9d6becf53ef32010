// The status poll worker: MAIN then COMBAT, one snapshot, against responders on
// loopback.
#include "server_status/status_poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "platform/net.h"
#include "server_status/a2s_responder.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using a2s::ReplyMode;
using a2s::Responder;
using a2s::ResponderConfig;

// Throws rather than asserts, because the ASSERT macros work only in functions returning void;
// gtest reports the exception as a failure of the calling test.
std::unique_ptr<Responder> serve(ResponderConfig config) {
  auto r = Responder::start(std::move(config));
  if (!r) throw std::runtime_error("responder: " + r.error());
  return std::move(r.value());
}

ResponderConfig server(std::uint8_t players, std::uint8_t max) {
  ResponderConfig c;
  c.players = players;
  c.max_players = max;
  return c;
}

StatusPollConfig poll_config(const Responder& main, const Responder& combat) {
  StatusPollConfig c;
  c.query.host = "127.0.0.1";
  c.query.timeout = 300ms;
  // The order decides the card positions: the first port fills cards[0], MAIN, and the second
  // cards[1], COMBAT.
  c.query_ports = {main.port(), combat.port()};
  return c;
}

void expect_full(const ServerCard& card, const char* name, std::uint64_t players, std::uint64_t max) {
  EXPECT_EQ(card.name, name);
  EXPECT_EQ(card.players, players) << name;
  EXPECT_EQ(card.max_players, max) << name;
  // Only the presence of a ping is checked, as it is measured in real time and has no fixed value.
  EXPECT_TRUE(card.ping_ms.has_value()) << name;
}

TEST(StatusPoll, BothServersAnswerMainFirst) {
  auto main = serve(server(31, 100));
  ResponderConfig combat_cfg = server(8, 50);
  // Only COMBAT asks for a challenge, so one poll goes through both the direct and the two-request
  // exchange.
  combat_cfg.challenge = true;
  auto combat = serve(combat_cfg);

  const ServerStatusSnapshot s = poll_servers(poll_config(*main, *combat));

  expect_full(s.cards[0], "MAIN", 31, 100);
  expect_full(s.cards[1], "COMBAT", 8, 50);
}

struct DeadCombatCase {
  const char* what;
  bool tcp;
};

class StatusPollDeadCombat : public ::testing::TestWithParam<DeadCombatCase> {};

TEST_P(StatusPollDeadCombat, SnapshotStillArrivesWithMainFull) {
  auto main = serve(server(12, 100));
  // These counts must never reach the card: the silent responder sends no answer that could carry
  // them.
  ResponderConfig combat_cfg = server(1, 2);
  combat_cfg.mode = ReplyMode::Silent;
  combat_cfg.tcp = GetParam().tcp;
  auto combat = serve(combat_cfg);
  auto [tx, rx] = make_channel<ServerStatusSnapshot>();

  std::thread worker(send_server_status, std::move(tx), poll_config(*main, *combat));
  const std::optional<ServerStatusSnapshot> s = rx.recv();
  // The join has to come before the ASSERT below, which returns on failure; destroying a thread
  // that is still joinable would terminate the whole test program.
  worker.join();

  ASSERT_TRUE(s.has_value());
  expect_full(s->cards[0], "MAIN", 12, 100);
  EXPECT_EQ(s->cards[1].name, "COMBAT");
  EXPECT_FALSE(s->cards[1].players.has_value());
  EXPECT_FALSE(s->cards[1].max_players.has_value());
  EXPECT_EQ(s->cards[1].ping_ms.has_value(), GetParam().tcp) << GetParam().what;
  // One request means that silence is not followed by another try over UDP.
  EXPECT_EQ(combat->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusPollDeadCombat,
                         ::testing::Values(DeadCombatCase{"nothing on TCP: empty card", false},
                                           DeadCombatCase{"TCP open: ping only", true}));

TEST(StatusPoll, QueriesOneServerAfterTheOther) {
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    // The name is captured by value because the parameter ends when note returns; mutex and order
    // are captured by reference and are declared before the responders, so they outlive the
    // callbacks.
    return [&, who](std::size_t n) {
      std::lock_guard lock(mutex);
      order.push_back(who + std::to_string(n));
    };
  };
  ResponderConfig main_cfg = server(1, 2);
  main_cfg.challenge = true;
  main_cfg.on_request = note("MAIN");
  ResponderConfig combat_cfg = server(3, 4);
  combat_cfg.challenge = true;
  combat_cfg.on_request = note("COMBAT");
  auto main = serve(main_cfg);
  auto combat = serve(combat_cfg);

  (void)poll_servers(poll_config(*main, *combat));

  std::lock_guard lock(mutex);
  // With a challenge each server receives two requests, numbered 1 and 2. Queries running side by
  // side could give MAIN1, COMBAT1, MAIN2 instead.
  EXPECT_EQ(order, (std::vector<std::string>{"MAIN1", "MAIN2", "COMBAT1", "COMBAT2"}));
}

TEST(StatusPoll, SendsExactlyOneSnapshot) {
  auto main = serve(server(2, 3));
  auto combat = serve(server(4, 5));
  auto [tx, rx] = make_channel<ServerStatusSnapshot>();

  // Runs on the test's own thread, so the snapshot has to wait in the channel until it is read
  // below.
  send_server_status(std::move(tx), poll_config(*main, *combat));

  ServerStatusSnapshot s;
  ASSERT_EQ(rx.try_recv(s), RecvStatus::Value);
  expect_full(s.cards[0], "MAIN", 2, 3);
  expect_full(s.cards[1], "COMBAT", 4, 5);
  // Disconnected, not merely empty: the sender was moved into the call and is gone, so no second
  // snapshot can follow.
  EXPECT_EQ(rx.try_recv(s), RecvStatus::Disconnected);
}

TEST(StatusPoll, AClosedWindowDropsTheSnapshotAfterBothQueries) {
  auto main = serve(server(2, 3));
  auto combat = serve(server(4, 5));
  auto [tx, rx] = make_channel<ServerStatusSnapshot>();
  { auto gone = std::move(rx); }  // the window closed before the poll ended

  // With the receiver already destroyed the send has nowhere to go; the call must still return
  // normally, having queried both servers.
  send_server_status(std::move(tx), poll_config(*main, *combat));

  EXPECT_EQ(main->requests().size(), 1u);
  EXPECT_EQ(combat->requests().size(), 1u);
}

}  // namespace
}  // namespace kest
