// The A2S_INFO query: request bytes, the reply parser, and whole queries against a
// responder on loopback (challenge, direct reply, malformed replies, TCP fallback).
#include "server_status/server_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/tcp.h"
#include "server_status/a2s_reply.h"
#include "server_status/a2s_responder.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using a2s::PlayerCounts;
using a2s::ReplyMode;
using a2s::Responder;
using a2s::ResponderConfig;
using platform::IpEndpoint;

// The span does not own its bytes: the string must outlive it, so a temporary may be passed only
// within a single expression.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::string as_string(const std::array<std::uint8_t, N>& a) {
  return std::string(a.begin(), a.end());
}

const std::string kFF("\xFF\xFF\xFF\xFF", 4);
// The closing zero is added as a string of its own, since a conversion from a plain literal stops
// at the first zero. The length is 4 + 20 + 1 = 25 bytes. kFF must stay defined above, as
// constants in a file are initialised in order.
const std::string kRequest = kFF + "TSource Engine Query" + std::string(1, '\0');

// A minimal information reply: four given texts (with their terminators), then the
// given tail (application ID, players, maximum players, ...).
std::string info_with(const std::string& texts, const std::string& tail) { return kFF + "I\x11" + texts + tail; }
// Adds the zero terminator that a conversion from const char* leaves out, so that texts can be
// joined with + and keep their ends.
std::string z(const char* s) { return std::string(s) + std::string(1, '\0'); }
const std::string kTexts = z("KEST") + z("map") + z("rust") + z("Rust");

// A steady clock that moves only when told; shared with the responder's thread.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // The returned function holds a pointer to this clock, so the clock must outlive the options and
  // the query using it.
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  // Atomic because on_request advances it on the responder's thread while the query reads it on
  // the test's thread.
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

std::unique_ptr<Responder> serve(ResponderConfig config) {
  auto r = Responder::start(std::move(config));
  if (!r) throw std::runtime_error("responder: " + r.error());
  return std::move(r.value());
}

// The responder accepts on its own thread, a moment after the probe has connected.
std::size_t tcp_connections_soon(const Responder& server, std::size_t expected) {
  // The deadline only bounds the wait: if the connections never come, the lower count is returned
  // and the caller's expectation fails instead of the test hanging. Connections beyond the
  // expected number are not waited for.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (server.tcp_connections() < expected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  return server.tcp_connections();
}

// The numeric address needs no name lookup, and the short timeout keeps the tests that run into it
// quick. The clock stays at its default unless a test replaces it.
QueryOptions fast() {
  QueryOptions o;
  o.host = "127.0.0.1";
  o.timeout = 300ms;
  return o;
}

// A loopback port with nothing on it, UDP or TCP (free a moment ago).
std::uint16_t unused_port() {
  // The system picks a free UDP port; the same number may be taken for TCP by
  // another program's connection, so another one is picked then.
  std::string last_error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto udp = platform::UdpSocket::bind(IpEndpoint::v4(127, 0, 0, 1, 0));
    if (!udp) throw std::runtime_error(udp.error());
    auto ep = udp->local_endpoint();
    if (!ep) throw std::runtime_error(ep.error());
    auto tcp = platform::TcpServerSocket::listen_loopback(ep->port);
    if (tcp) return ep->port;
    last_error = tcp.error();
  }
  throw std::runtime_error(last_error);
}

// ---- request bytes ---------------------------------------------------------------

TEST(A2sRequest, PlainRequestIsThe25Bytes) {
  EXPECT_EQ(as_string(a2s::info_request()), kRequest);
  EXPECT_EQ(kRequest.size(), 25u);
}

// The challenge contains a zero, 0xFF and a line feed, so code that treated it as text would cut
// or alter it. The result is 25 + 4 = 29 bytes.
TEST(A2sRequest, ChallengedRequestAppendsTheChallengeAsSent) {
  const a2s::Challenge c{0x00, 0xFF, 0x41, 0x0A};
  EXPECT_EQ(as_string(a2s::challenged_request(c)), kRequest + std::string("\x00\xFF\x41\x0A", 4));
}

// ---- challenge replies -------------------------------------------------------------

struct ChallengeCase {
  const char* what;
  std::string reply;
  // Empty when the reply must not be taken for a challenge.
  std::optional<a2s::Challenge> challenge;
  // gtest finds this by argument lookup and prints the description instead of dumping the bytes of
  // the struct.
  friend void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.what; }
};

class A2sChallenge : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(A2sChallenge, IsRecognisedByLengthAndFifthByte) {
  EXPECT_EQ(a2s::challenge_in(as_bytes(GetParam().reply)), GetParam().challenge) << GetParam().what;
}

// Bytes 1 to 4 are FF, byte 5 is the letter A, and bytes 6 to 9 are the challenge. The first case
// has exactly 4 + 1 + 4 = 9 bytes; "A123" reaches only 8 and is refused. "I1234" is long enough,
// so its fifth byte alone rules it out. Strings holding a zero byte are given an explicit length,
// or they would end there.
INSTANTIATE_TEST_SUITE_P(
    Replies, A2sChallenge,
    ::testing::Values(
        ChallengeCase{"nine bytes", kFF + "A" + std::string("\x01\x00\xFE\x7F", 4), a2s::Challenge{1, 0, 0xFE, 0x7F}},
        ChallengeCase{"longer reply, challenge from bytes 6 to 9", kFF + "A1234extra", a2s::Challenge{'1', '2', '3', '4'}},
        ChallengeCase{"eight bytes is no challenge", kFF + "A123", std::nullopt},
        ChallengeCase{"fifth byte is not A", kFF + "I1234", std::nullopt},
        ChallengeCase{"empty", "", std::nullopt}));

// ---- information replies -----------------------------------------------------------

struct ParseCase {
  const char* what;
  std::string reply;
  // Empty means that the whole reply is refused; a reply with only one of the two counts gives
  // neither.
  std::optional<PlayerCounts> counts;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }
};

class A2sParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(A2sParse, ReadsPlayersOrRefuses) {
  EXPECT_EQ(a2s::parse_info_reply(as_bytes(GetParam().reply)), GetParam().counts) << GetParam().what;
}

// Leaves the other settings at their defaults. The result serves both as input to info_reply and
// as the configuration of a live responder.
ResponderConfig with_counts(std::uint8_t players, std::uint8_t max) {
  ResponderConfig c;
  c.players = players;
  c.max_players = max;
  return c;
}

// In the minimal case the tail 00 00 05 0A follows the fourth terminator: two bytes of application
// ID are skipped, then 05 gives 5 players and 0A a maximum of 10. The split-header cases replace
// only the first four bytes of a good reply, so the header alone causes the refusal. In the
// unterminated fourth text, 05 and 0A count as part of the text, leaving no counts to read. A
// count of 200 would turn negative if read as a signed byte.
INSTANTIATE_TEST_SUITE_P(
    Replies, A2sParse,
    ::testing::Values(
        ParseCase{"minimal", info_with(kTexts, std::string("\x00\x00\x05\x0A", 4)), PlayerCounts{5, 10}},
        ParseCase{"empty texts", info_with(std::string(4, '\0'), std::string("\x01\x02\x03\x04", 4)), PlayerCounts{3, 4}},
        ParseCase{"as a server sends it", a2s::info_reply(with_counts(42, 100)), PlayerCounts{42, 100}},
        ParseCase{"counts are unsigned", a2s::info_reply(with_counts(200, 255)), PlayerCounts{200, 255}},
        ParseCase{"no players is a value", a2s::info_reply(with_counts(0, 50)), PlayerCounts{0, 50}},
        ParseCase{"texts that are not UTF-8 are stepped over",
                  info_with(z("\xC3\x28\xFF") + z("\xE2\x82") + z("") + z("\x80"), std::string("\x00\x00\x01\x02", 4)),
                  PlayerCounts{1, 2}},
        ParseCase{"bytes after the counts are ignored", info_with(kTexts, std::string("\x00\x00\x07\x08xyz", 7)),
                  PlayerCounts{7, 8}},
        ParseCase{"nothing", "", std::nullopt},
        ParseCase{"header only", kFF, std::nullopt},
        ParseCase{"split header FF FF FF FE",
                  std::string("\xFF\xFF\xFF\xFE", 4) + a2s::info_reply({}).substr(4), std::nullopt},
        ParseCase{"split header FE FF FF FF",
                  std::string("\xFE\xFF\xFF\xFF", 4) + a2s::info_reply({}).substr(4), std::nullopt},
        ParseCase{"eight-byte A reply", kFF + "A123", std::nullopt},
        ParseCase{"payload header is not I", kFF + "m\x11" + kTexts + std::string("\x00\x00\x05\x0A", 4),
                  std::nullopt},
        ParseCase{"payload of five bytes", kFF + std::string("I\x11\x00\x00\x00", 5), std::nullopt},
        ParseCase{"fourth text not terminated", info_with(z("KEST") + z("map") + z("rust") + "Rust\x05\x0A", ""),
                  std::nullopt},
        ParseCase{"second text not terminated", info_with(z("KEST") + "map", ""), std::nullopt},
        ParseCase{"three bytes after the texts", info_with(kTexts, std::string("\x00\x00\x05", 3)), std::nullopt},
        ParseCase{"two bytes after the texts", info_with(kTexts, std::string("\x00\x00", 2)), std::nullopt},
        ParseCase{"nothing after the texts", info_with(kTexts, ""), std::nullopt}));

// ---- whole queries on loopback -------------------------------------------------------

TEST(ServerQuery, DirectReplyGivesAFullCardAfterOneRequest) {
  FakeClock clock;
  ResponderConfig cfg = with_counts(42, 100);
  // The clock moves while the request is being handled, so the query sees exactly 25.999 ms pass.
  // The expected ping of 25 shows that fractions are cut off, not rounded to 26.
  cfg.on_request = [&](std::size_t) { clock.advance(25ms + 999us); };
  auto server = serve(cfg);
  QueryOptions o = fast();
  o.now = clock.fn();

  const ServerCard card = query_server("MAIN", server->port(), o);

  // The fields are players, maximum players, name and ping, in that order.
  EXPECT_EQ(card, (ServerCard{42, 100, "MAIN", 25}));
  EXPECT_EQ(server->requests(), std::vector<std::string>{kRequest});
}

TEST(ServerQuery, ChallengeIsAnsweredWithTheSameBytesAndThePingCoversTheSecondExchange) {
  FakeClock clock;
  ResponderConfig cfg = with_counts(17, 64);
  cfg.challenge = true;
  cfg.challenge_bytes = {0x00, 0xFF, 0x41, 0x0A};
  // The first exchange takes 1000 ms and the second 7.999 ms. A ping of 7 proves that timing
  // starts again with the challenged request; timing both would give 1007. The explicit
  // nanoseconds gives both branches of the conditional a common type.
  cfg.on_request = [&](std::size_t n) { clock.advance(n == 1 ? std::chrono::nanoseconds(1000ms) : 7ms + 999us); };
  auto server = serve(cfg);
  QueryOptions o = fast();
  o.now = clock.fn();

  const ServerCard card = query_server("COMBAT", server->port(), o);

  EXPECT_EQ(card, (ServerCard{17, 64, "COMBAT", 7}));
  // The second request is the complete first one with the four challenge bytes added, not the
  // challenge alone.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{kRequest, kRequest + std::string("\x00\xFF\x41\x0A", 4)}));
}

TEST(ServerQuery, NoPlayersIsStillAnAnswer) {
  auto server = serve(with_counts(0, 100));
  const ServerCard card = query_server("MAIN", server->port(), fast());
  // The field is optional, so this comparison also fails when it is empty: zero players and an
  // unknown count are different results.
  EXPECT_EQ(card.players, 0u);
  EXPECT_EQ(card.max_players, 100u);
  EXPECT_TRUE(card.ping_ms.has_value());
}

TEST(ServerQuery, ASecondChallengeIsNotAnsweredAndLeadsToTheProbe) {
  ResponderConfig cfg;
  // The first challenge is answered with a second request; the reply to that is again a challenge,
  // where only an information reply would do. The exchange then counts as failed, which keeps such
  // a server from holding the query in a loop.
  cfg.raw_reply = a2s::challenge_reply({1, 2, 3, 4});  // every answer is a challenge
  cfg.tcp = true;
  auto server = serve(cfg);

  const ServerCard card = query_server("MAIN", server->port(), fast());

  EXPECT_FALSE(card.players.has_value());
  EXPECT_FALSE(card.max_players.has_value());
  EXPECT_TRUE(card.ping_ms.has_value());
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(tcp_connections_soon(*server, 1), 1u);
}

struct BadReplyCase {
  const char* what;
  ReplyMode mode;
  // When set, these bytes are the reply; when empty, the mode alone decides what is sent.
  std::optional<std::string> raw;
  friend void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.what; }
};

// Each of these replies fails the UDP exchange; the TCP probe on the same port then
// gives the card a ping and no player count.
class ServerQueryBadReply : public ::testing::TestWithParam<BadReplyCase> {};

TEST_P(ServerQueryBadReply, FallsBackToTheTcpProbe) {
  // Real counts are configured so that one slipping through from the responder would show up in
  // the card.
  ResponderConfig cfg = with_counts(9, 10);
  cfg.mode = GetParam().mode;
  cfg.raw_reply = GetParam().raw;
  cfg.tcp = true;
  auto server = serve(cfg);

  const ServerCard card = query_server("MAIN", server->port(), fast());

  EXPECT_EQ(card.name, "MAIN");
  EXPECT_FALSE(card.players.has_value()) << GetParam().what;
  EXPECT_FALSE(card.max_players.has_value()) << GetParam().what;
  EXPECT_TRUE(card.ping_ms.has_value()) << GetParam().what;
  // An unusable reply ends the UDP exchange at once; the request is not sent again.
  EXPECT_EQ(server->requests().size(), 1u) << GetParam().what;
  EXPECT_EQ(tcp_connections_soon(*server, 1), 1u) << GetParam().what;
}

// Most raw replies here also appear in the parser's or the challenge cases; this suite shows what
// a refusal leads to in a whole query. Cases without raw bytes use a responder mode instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServerQueryBadReply,
    ::testing::Values(
        BadReplyCase{"eight-byte A reply", ReplyMode::Info, kFF + "A123"},
        BadReplyCase{"split header FF FF FF FE", ReplyMode::Info,
                     std::string("\xFF\xFF\xFF\xFE", 4) + a2s::info_reply({}).substr(4)},
        BadReplyCase{"split packets", ReplyMode::Split, std::nullopt},
        BadReplyCase{"fourth text not terminated", ReplyMode::Info, info_with(z("a") + z("b") + z("c") + "dddd", "")},
        BadReplyCase{"three bytes after the texts", ReplyMode::Info, info_with(kTexts, std::string("\x00\x00\x05", 3))},
        BadReplyCase{"four bytes", ReplyMode::Info, kFF},
        BadReplyCase{"garbage", ReplyMode::Garbage, std::nullopt}));

// Here the UDP exchange ends by running out of time, not by a bad reply, and must lead to the same
// probe.
TEST(ServerQuery, SilentUdpButOpenTcpGivesAPingOnly) {
  ResponderConfig cfg = with_counts(5, 6);
  cfg.mode = ReplyMode::Silent;
  cfg.tcp = true;
  auto server = serve(cfg);

  const ServerCard card = query_server("COMBAT", server->port(), fast());

  EXPECT_FALSE(card.players.has_value());
  EXPECT_TRUE(card.ping_ms.has_value());
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(tcp_connections_soon(*server, 1), 1u);
}

// The port is open for TCP only, so the request has no receiver and the ping can come only from
// the probe.
TEST(ServerQuery, NoUdpSocketButATcpListenerGivesAPingOnly) {
  auto listener = platform::TcpServerSocket::listen_loopback(0);
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();

  const ServerCard card = query_server("MAIN", port, fast());

  // The ping is compared with itself because its value is not predictable; this line therefore
  // checks the other three fields, and the next one that a ping exists.
  EXPECT_EQ(card, (ServerCard{std::nullopt, std::nullopt, "MAIN", card.ping_ms}));
  EXPECT_TRUE(card.ping_ms.has_value());
  // A zero wait is enough: the system completes a connection and queues it before anyone accepts,
  // so it is already there once the probe has succeeded. The outer result reports errors, the
  // inner optional whether a connection was waiting.
  auto accepted = listener->accept(0ms);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->has_value()) << "the probe's connection is in the queue";
}

// Both the UDP exchange and the probe fail, and the card still comes back with its name, so a
// caller can show which server gave no answer.
TEST(ServerQuery, NothingListeningGivesAnEmptyCard) {
  const ServerCard card = query_server("MAIN", unused_port(), fast());
  EXPECT_EQ(card, (ServerCard{std::nullopt, std::nullopt, "MAIN", std::nullopt}));
}

// A host that cannot be resolved is reported like a server that does not answer, through a card
// holding only the name.
TEST(ServerQuery, UnresolvableHostGivesAnEmptyCard) {
  QueryOptions o = fast();
  o.host = "";
  EXPECT_EQ(query_server("COMBAT", 35011, o), (ServerCard{std::nullopt, std::nullopt, "COMBAT", std::nullopt}));
}

TEST(ServerQuery, AnAnswerFromAnotherSenderIsNotTaken) {
  ResponderConfig cfg = with_counts(3, 4);
  // The reply itself is well formed and carries 3 and 4; only its sender's port differs from the
  // one queried. Without that check the card would show these counts.
  cfg.reply_from_other_port = true;
  auto server = serve(cfg);

  const ServerCard card = query_server("MAIN", server->port(), fast());

  EXPECT_EQ(card, (ServerCard{std::nullopt, std::nullopt, "MAIN", std::nullopt}));
  EXPECT_EQ(server->requests().size(), 1u) << "the request arrived; its answer came from the wrong port";
}

TEST(ServerQuery, ADatagramLongerThanTheBufferIsReadFromItsStart) {
  ResponderConfig cfg;
  // The counts sit near the start, so they survive when the receive buffer cuts the datagram
  // short; the parser ignores whatever follows them.
  cfg.raw_reply = a2s::info_reply(with_counts(11, 12)) + std::string(3000, 'x');
  auto server = serve(cfg);

  const ServerCard card = query_server("MAIN", server->port(), fast());

  EXPECT_EQ(card.players, 11u);
  EXPECT_EQ(card.max_players, 12u);
}

// A listener whose accept queue is full lets further connections hang: the probe
// gives up after its timeout and the card stays empty.
TEST(ServerQuery, TcpProbeGivesUpAfterTheConnectTimeout) {
  auto listener = platform::TcpServerSocket::listen_loopback(0);
  ASSERT_TRUE(listener) << listener.error();
  const IpEndpoint ep = IpEndpoint::v4(127, 0, 0, 1, listener->port());
  // Connections that are never accepted fill the queue.
  bool queue_full = false;
  // Each successful probe leaves one more connection in the queue, and the first that fails is
  // taken as the sign that it is full. The limit of 4096 ends the loop on systems that never hold
  // connections back, where the test is then skipped.
  for (int i = 0; i < 4096 && !queue_full; ++i) queue_full = !platform::tcp_connect_probe(ep, 300ms);
  if (!queue_full) GTEST_SKIP() << "this system does not hold back connections past a full accept queue";

  const auto started = std::chrono::steady_clock::now();
  const ServerCard card = query_server("MAIN", ep.port, fast());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(card, (ServerCard{std::nullopt, std::nullopt, "MAIN", std::nullopt}));
  // The bound lies 20 ms below the 300 ms timeout to allow for timer inaccuracy.
  EXPECT_GE(took, 280ms) << "the connect waited for its timeout";
}

// The built-in timeout, with the real clock: a silent server and no TCP listener.
TEST(ServerQuery, SilentServerIsGivenUpAfterTheTimeout) {
  ResponderConfig cfg;
  cfg.mode = ReplyMode::Silent;
  auto server = serve(cfg);
  QueryOptions o;
  o.host = "127.0.0.1";
  // Pins the default, since the time limits below are chosen for it; an ASSERT stops the test here
  // if the default changes.
  ASSERT_EQ(o.timeout, 1800ms);

  const auto started = std::chrono::steady_clock::now();
  const ServerCard card = query_server("MAIN", server->port(), o);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(card, (ServerCard{std::nullopt, std::nullopt, "MAIN", std::nullopt}));
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_GE(took, 1750ms) << "the receive waited for the whole timeout";
  // Deliberately wide, so that a heavily loaded machine still passes and only a query that
  // practically hangs fails.
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace kest
