// What the launcher does with the addresses built into it: the content server's
// mirrors and the game servers' query ports. These tests need those addresses to
// themselves, so each suite runs in a network namespace of its own
// (scripts/private-network): a demo content server on 127.0.0.1:9080 or a test
// of another program serving there cannot answer them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/channel.h"
#include "core/settings.h"
#include "cdn/content_client.h"
#include "deploy_config.h"
#include "core/version.h"
#include "server_status/a2s_responder.h"
#include "server_status/status_poll.h"
#include "support/test_support.h"
#include "update/verification.h"

namespace kest {
namespace {

using a2s::Responder;
using a2s::ResponderConfig;

// Nothing serves inside the namespace: every base fails, each with its record.
TEST(BuiltInMirrors, AllFiveBasesFailWithFiveRecords) {
  auto c = build_content_client(LAUNCHER_VERSION);
  ASSERT_TRUE(c.ok());
  LauncherSettings s = default_settings();
  const auto bases = candidate_bases(s);
  ASSERT_EQ(bases.size(), 5u);
  auto r = connect_content_server(c.value(), s, PublisherTrust{});
  ASSERT_FALSE(r.ok());
  std::string expected_start = "Нет связи с сервером обновлений. " + bases[0] + ": ";
  EXPECT_EQ(r.error().rfind(expected_start, 0), 0u) << r.error();
  std::size_t separators = 0;
  for (std::size_t pos = 0; (pos = r.error().find(" | ", pos)) != std::string::npos; pos += 3) ++separators;
  EXPECT_EQ(separators, 4u) << r.error();
  for (std::size_t i = 1; i < bases.size(); ++i)
    EXPECT_NE(r.error().find(" | " + bases[i] + ": "), std::string::npos) << bases[i];
}

TEST(BuiltInMirrors, UnreachableMirrorsEndTheVerificationWithTheConnectionError) {
  test::TempDir game;
  LauncherSettings settings = default_settings();
  auto [tx, rx] = make_channel<RunProgress>();
  run_verification(tx, game.path(), settings, Language::ru);
  std::vector<RunProgress> recs;
  RunProgress r;
  while (rx.try_recv(r) == RecvStatus::Value) recs.push_back(r);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].status, "Проверка файлов...");
  EXPECT_EQ(recs[1].status.rfind("Нет связи с сервером обновлений. ", 0), 0u) << recs[1].status;
  EXPECT_TRUE(recs[1].finished);
}

void expect_full(const ServerCard& card, const char* name, std::uint64_t players, std::uint64_t max) {
  EXPECT_EQ(card.name, name);
  EXPECT_EQ(card.players, players) << name;
  EXPECT_EQ(card.max_players, max) << name;
  EXPECT_TRUE(card.ping_ms.has_value()) << name;
}

// The worker as the window starts it: the built-in host and query ports.
TEST(BuiltInGameServers, StatusPollQueriesTheBuiltInPorts) {
  if (std::string(deploy::MIRROR_RU_ADDRESS) != "127.0.0.1")
    GTEST_SKIP() << "the game servers' host of this profile is not loopback";
  ResponderConfig main_cfg;
  main_cfg.players = 21;
  main_cfg.max_players = 22;
  main_cfg.port = 35001;
  ResponderConfig combat_cfg;
  combat_cfg.players = 23;
  combat_cfg.max_players = 24;
  combat_cfg.port = 35011;
  auto main = Responder::start(main_cfg);
  ASSERT_TRUE(main.ok()) << main.error();
  auto combat = Responder::start(combat_cfg);
  ASSERT_TRUE(combat.ok()) << combat.error();
  auto [tx, rx] = make_channel<ServerStatusSnapshot>();

  run_status_poll(std::move(tx));

  ServerStatusSnapshot s;
  ASSERT_EQ(rx.try_recv(s), RecvStatus::Value);
  expect_full(s.cards[0], "MAIN", 21, 22);
  expect_full(s.cards[1], "COMBAT", 23, 24);
}

}  // namespace
}  // namespace kest
