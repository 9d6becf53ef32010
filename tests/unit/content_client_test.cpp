// The content-server client against the in-process content server on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>

#include "cdn/content_client.h"
#include "core/settings.h"
#include "core/version.h"
#include "platform/tcp.h"
#include "support/content_server.h"
#include "support/test_publisher.h"
#include "support/test_support.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using test::ContentServer;
using test::Fault;
using test::TempDir;

// No publisher keys: documents are taken as they come.
const PublisherTrust kUnsigned{};

// A client whose pauses are recorded instead of slept.
struct RecordingClient {
  // This is a copy of the built client, so replacing its two hooks below changes the pauses for
  // calls made through this object and for no other client.
  ContentClient client;
  // Guards the push in the hook. The tests read and clear the list without it, which holds as long
  // as they do so after the client call has returned.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  RecordingClient() {
    auto c = build_content_client(LAUNCHER_VERSION);
    // A non-fatal check, because the fatal kind returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(c.ok());
    client = c.value();
    // The hook keeps a pointer to this object, so a copy of the client must not outlive it. The
    // mutex member already stops the struct from being copied or moved, which would leave the
    // pointer behind.
    client.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      sleeps.push_back(d);
    };
    client.jitter = [] { return 0.5; };  // the growing pauses without their spread
  }
};

// The pauses of a download that fails to the end: pause k is k × 600 ms, so the third is 1800 ms.
// Seven pauses stand between eight attempts, with none after the last. The figures are exact only
// with the fixed jitter of RecordingClient.
std::vector<std::chrono::milliseconds> full_schedule() {
  return {600ms, 1200ms, 1800ms, 2400ms, 3000ms, 3600ms, 4200ms};
}

// A loopback address nobody listens on.
std::string refused_base() {
  // Port 0 lets the system pick an unused port. The listener goes out of scope on return, so the
  // address is one that was free a moment ago and a connection to it is refused.
  auto probe = platform::TcpServerSocket::listen_loopback(0);
  EXPECT_TRUE(probe.ok());
  return "http://127.0.0.1:" + std::to_string(probe->port());
}

// Each test gets a fresh folder, server and client, so request logs, faults and recorded pauses do
// not carry over from one test to the next. Files written straight into the folder are served
// under /files/, and those in its launcher subfolder under /launcher/.
class ContentClientTest : public ::testing::Test {
 protected:
  // Declared before the server, which works on this folder: members are destroyed in reverse
  // order, so the server goes first and the folder is removed after it.
  TempDir dir;
  std::unique_ptr<ContentServer> server;
  RecordingClient rc;
  void SetUp() override { server = std::make_unique<ContentServer>(dir.path()); }
  // Usable from SetUp on; before that the server pointer is null.
  std::string base() const { return server->base_url(); }
};

TEST(CandidateBases, SelectedMirrorFirstThenTheOther) {
  const std::string ru = mirror_address(Mirror::ru), nl = mirror_address(Mirror::nl);
  // The two mirrors have lists of different length, one address here and four for the other, so
  // the expected order cannot be had by swapping host names in a single pattern.
  const std::vector<std::string> ru_bases{"http://" + ru + ":9080"};
  const std::vector<std::string> nl_bases{"http://" + nl + ":9080", "http://" + nl, "http://" + nl + ":443",
                                          "https://" + nl};
  EXPECT_EQ(mirror_bases(Mirror::ru), ru_bases);
  EXPECT_EQ(mirror_bases(Mirror::nl), nl_bases);

  LauncherSettings s = default_settings();
  s.mirror = Mirror::ru;
  // The selected mirror's whole list comes first and the other's follows, with no interleaving.
  // With ru selected that is ru:9080, then nl on 9080, on the default port, on 443 over http, and
  // last over https.
  std::vector<std::string> expected = ru_bases;
  expected.insert(expected.end(), nl_bases.begin(), nl_bases.end());
  EXPECT_EQ(candidate_bases(s), expected);

  s.mirror = Mirror::nl;
  expected = nl_bases;
  expected.insert(expected.end(), ru_bases.begin(), ru_bases.end());
  EXPECT_EQ(candidate_bases(s), expected);
}

TEST(CandidateBases, OnlySettingsMirrorMatters) {
  LauncherSettings s = default_settings();
  s.serverIp = "10.9.9.9";
  s.serverPort = "1";
  s.scheme = "https";
  const auto a = candidate_bases(s);
  // Compared with the untouched defaults instead of a written list, so the test does not depend on
  // which mirror is the default.
  EXPECT_EQ(a, candidate_bases(default_settings()));
}

// The base is joined as it stands, so a plain "B" is enough. In file paths backslashes become
// slashes, "." segments disappear, and bytes other than letters, digits and ~ _ - . are escaped
// one by one: the two-byte letter \xd1\x91 becomes %D1%91.
TEST(Urls, PercentEncodingOfPathsAndLauncherFiles) {
  struct Case {
    std::string path, url;
  } cases[] = {
      {"RustClient_Data/Managed/Assembly-CSharp.dll", "B/files/RustClient_Data/Managed/Assembly-CSharp.dll"},
      {"BepInEx\\plugins\\a b.dll", "B/files/BepInEx/plugins/a%20b.dll"},
      {"mods/my mod+.dll", "B/files/mods/my%20mod%2B.dll"},
      {"./a/./b~_-.x", "B/files/a/b~_-.x"},
      {"a%#?.dll", "B/files/a%25%23%3F.dll"},
      {"\xd1\x91\xd0\xb6.dll", "B/files/%D1%91%D0%B6.dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url("B", c.path), c.url) << c.path;
  EXPECT_EQ(launcher_url("B", "kestlauncher.exe"), "B/launcher/kestlauncher.exe");
  // A launcher file is a single name, not a path, so its slash is escaped as %2F, where file_url
  // would keep it as a separator.
  EXPECT_EQ(launcher_url("B", "a/b c.exe"), "B/launcher/a%2Fb%20c.exe");
  EXPECT_EQ(api_url("B", "health"), "B/api/health");
}

TEST(Urls, DigestAddressesOfFilesAndBlockIndexes) {
  // A digest here means exactly 64 lowercase hex characters. The rejected cases miss by one thing
  // each: upper case, 63 characters, 65 characters, and the right length with an "&" at the end,
  // which only a check of the characters can catch before it reaches the query.
  const std::string h(64, 'a');
  const std::string h2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string path, sha256, file, blocks;
  } cases[] = {
      // The list names the digest: asked for by it.
      {"RustClient.exe", h, "B/files/RustClient.exe?sha256=" + h, "B/blocks/RustClient.exe?sha256=" + h},
      {"BepInEx\\plugins\\a b.dll", h2, "B/files/BepInEx/plugins/a%20b.dll?sha256=" + h2,
       "B/blocks/BepInEx/plugins/a%20b.dll?sha256=" + h2},
      // No digest, or anything that is not one: the path's plain address, as
      // older launchers ask.
      {"a%#?.dll", "", "B/files/a%25%23%3F.dll", "B/blocks/a%25%23%3F.dll"},
      {"x.dll", std::string(64, 'A'), "B/files/x.dll", "B/blocks/x.dll"},
      {"x.dll", h.substr(1), "B/files/x.dll", "B/blocks/x.dll"},
      {"x.dll", h + "a", "B/files/x.dll", "B/blocks/x.dll"},
      {"x.dll", std::string(63, 'a') + "&", "B/files/x.dll", "B/blocks/x.dll"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_url("B", c.path, c.sha256), c.file) << c.path << " " << c.sha256;
    EXPECT_EQ(blocks_url("B", c.path, c.sha256), c.blocks) << c.path << " " << c.sha256;
    // The expected answer is derived from the table: an address counts as a digest address exactly
    // when it differs from the plain address of the same path.
    EXPECT_EQ(is_digest_address(c.file), c.file != file_url("B", c.path)) << c.file;
    EXPECT_EQ(is_digest_address(c.blocks), c.blocks != blocks_url("B", c.path)) << c.blocks;
  }
}

TEST_F(ContentClientTest, ConnectReturnsFirstWorkingBaseAndUntrimmedManifest) {
  // The spaces and the line end must come through byte for byte. A list of files belongs to one
  // exact manifest text, and even an added line end makes it another manifest, as the next test
  // shows.
  server->set_manifest("  {\"a\": \"00\"}\n");
  // The refused base comes first and leaves nothing in this server's log, so the three requests
  // counted below all belong to the second base.
  auto r = connect_content_server(rc.client, std::vector<std::string>{refused_base(), base()}, kUnsigned);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->base, base());
  EXPECT_EQ(r->manifest, "  {\"a\": \"00\"}\n");
  EXPECT_FALSE(r->files.has_value()) << "the server lists no files";
  auto log = server->requests();
  // The list of files is asked for together with the manifest.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/api/health");
  // Health is asked for before the rest, but the other two requests may arrive in either order.
  // Sorting the tail by path makes the indexes below stable.
  std::sort(log.begin() + 1, log.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(log[1].path, "/api/files");
  EXPECT_EQ(log[2].path, "/api/manifest");
  EXPECT_EQ(log[2].headers["connection"], "close");
  EXPECT_EQ(log[2].headers["accept-encoding"], "identity");
  EXPECT_EQ(log[2].headers["cache-control"], "no-cache");
  EXPECT_EQ(log[2].headers["user-agent"], std::string("KestLauncher/") + LAUNCHER_VERSION);
}

// Without publisher keys the list of files is taken as served, but only when it
// was published with the manifest beside it; a broken one or one of another
// manifest is left unused, and the base is taken as before.
TEST_F(ContentClientTest, WithoutKeysOnlyAListOfTheSameManifestIsUsed) {
  const std::string manifest = "{\"a.dll\": \"0cc175b9c0f1b6a831c399e269772661\"}";
  const std::map<std::string, std::string> files{{"a.dll", "a"}};
  server->set_manifest(manifest);
  struct Case {
    const char* name;
    std::optional<std::string> list;
    bool used;
  };
  const Case cases[] = {
      {"its own", test::TestPublisher::file_list_text(manifest, files), true},
      {"another manifest's", test::TestPublisher::file_list_text(manifest + "\n", files), false},
      {"broken", std::string("{\"format\":1}"), false},
      {"a page", std::string("<!DOCTYPE html><html></html>"), false},
      {"none", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the list from the previous case; nullopt leaves the server without one. The
    // manifest stays the same throughout, so the list alone decides the outcome.
    server->set_document("/api/files", c.list);
    auto r = connect_content_server(rc.client, std::vector<std::string>{base()}, kUnsigned);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->manifest, manifest);
    ASSERT_EQ(r->files.has_value(), c.used);
    if (c.used) {
      // The one file's content is "a", one byte long, so the size shows that the list was parsed
      // and not merely noted as present.
      EXPECT_EQ(r->files->files.at("a.dll").size, 1u);
    }
  }
}

TEST_F(ContentClientTest, EveryFailedBaseLeavesOneRecordInOrder) {
  // Five servers, each failing differently.
  TempDir d2, d3, d4, d5;
  // The servers stop the client at different steps: at the health probe (an error status or a
  // dropped connection), at a manifest that is missing because none was set, and at one that
  // arrives blank.
  ContentServer health500(d2.path()), blank(d3.path()), manifest404(d4.path()), dropped(d5.path());
  health500.set_health_status(500);
  // White space alone counts as an empty manifest, although the body itself has a length.
  blank.set_manifest(" \r\n\t ");
  dropped.add_fault("/api/health", Fault::make(Fault::Kind::Drop));
  const std::string refused = refused_base();
  auto r = connect_content_server(rc.client, std::vector<std::string>{health500.base_url(), blank.base_url(),
                                                                      manifest404.base_url(), refused,
                                                                      dropped.base_url()},
                                  kUnsigned);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Нет связи с сервером обновлений. ";
  ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  std::vector<std::string> records;
  std::string rest = r.error().substr(prefix.size());
  // The body stores the text before the separator, then the loop's last part erases that text and
  // the three characters of " | ". With "a | b | c" it stores "a" and "b" and leaves "c", which is
  // added after the loop.
  for (std::size_t pos; (pos = rest.find(" | ")) != std::string::npos; rest.erase(0, pos + 3))
    records.push_back(rest.substr(0, pos));
  records.push_back(rest);
  ASSERT_EQ(records.size(), 5u) << r.error();
  EXPECT_EQ(records[0], health500.base_url() + ": health HTTP 500 Internal Server Error");
  EXPECT_EQ(records[1], blank.base_url() + ": пустой manifest");
  EXPECT_EQ(records[2], manifest404.base_url() + ": Сервер вернул HTTP 404 Not Found");
  EXPECT_EQ(records[3].rfind(refused + ": ", 0), 0u) << records[3];
  // The reason for a failed connection comes from the system and differs between platforms, so the
  // test asks only for some text after the address and the two characters of ": ".
  EXPECT_GT(records[3].size(), refused.size() + 2);
  EXPECT_EQ(records[4].rfind(dropped.base_url() + ": ", 0), 0u) << records[4];
  EXPECT_EQ(manifest404.count("GET", "/api/manifest"), 1);
  // A failed health probe ends the try of that base before its manifest is asked for. The line
  // above shows that a missing manifest is not asked for twice either.
  EXPECT_EQ(health500.count("GET", "/api/manifest"), 0);
}

TEST_F(ContentClientTest, UnknownStatusIsWrittenWithPlaceholderPhrase) {
  server->set_health_status(599);
  auto r = connect_content_server(rc.client, std::vector<std::string>{base()}, kUnsigned);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Нет связи с сервером обновлений. " + base() + ": health HTTP 599 <unknown status code>");
}

TEST_F(ContentClientTest, HealthProbeGivesUpAfterSixSeconds) {
  // The server holds the request for 8 seconds, longer than the probe's limit. The upper bound
  // below stays under that, so a pass means the client gave up by itself; the lower bound leaves
  // 100 ms for timer rounding.
  server->add_fault("/api/health", Fault::make(Fault::Kind::Hang, 0, 0, 8s));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = connect_content_server(rc.client, std::vector<std::string>{base()}, kUnsigned);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 7900ms);
}

// A launcher body in chunks that ends early: no length to compare, so the read
// itself fails, on every attempt; a whole one arrives.
TEST_F(ContentClientTest, BytesWithRetriesRefusesAChunkedBodyCutShort) {
  if (test::running_under_wine())
    GTEST_SKIP() << "Wine's WinHTTP takes the end of the connection for the end of a chunked body";
  std::filesystem::create_directories(dir.path() / "launcher");
  test::write_file(dir.path() / "launcher" / "chunked.exe", std::string(100000, 'k'));
  server->add_fault("/launcher/chunked.exe", Fault::make(Fault::Kind::ChunkedCut, 0, 10));
  auto r = get_bytes_with_retries(rc.client, launcher_url(base(), "chunked.exe"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("обрыв загрузки: ")) << r.error();
  // The cut body is retried like any other broken download, until all eight attempts are used.
  EXPECT_EQ(server->count("GET", "/launcher/chunked.exe"), 8);

  server->clear_faults();
  server->add_fault("/launcher/chunked.exe", Fault::make(Fault::Kind::Chunked));
  auto whole = get_bytes_with_retries(rc.client, launcher_url(base(), "chunked.exe"));
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, std::string(100000, 'k'));
}

// The start of the error text tells where get_text failed: an answer with a refusing status, no
// connection at all, or a body that broke off.
TEST_F(ContentClientTest, GetTextErrors) {
  test::write_file(dir.path() / "doc.txt", std::string(100000, 'x'));
  server->add_fault("/files/doc.txt", Fault::make(Fault::Kind::Reset, 0, 500));
  auto missing = get_text(rc.client, base() + "/files/none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Сервер вернул HTTP 404 Not Found");
  auto refused = get_text(rc.client, refused_base() + "/api/config");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Нет связи: ", 0), 0u) << refused.error();
  auto broken = get_text(rc.client, base() + "/files/doc.txt");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("Пустой ответ сервера: ", 0), 0u) << broken.error();
  test::write_file(dir.path() / "cut.txt", std::string(5000, 'y'));
  server->add_fault("/files/cut.txt", Fault::make(Fault::Kind::Truncate, 0, 10));
  auto cut = get_text(rc.client, base() + "/files/cut.txt");
  ASSERT_FALSE(cut.ok());
  // The fault holds back the last 10 bytes of 5000, hence 4990. The whole text can be compared
  // here, unlike the reset above, whose reason depends on the platform.
  EXPECT_EQ(cut.error(), "Пустой ответ сервера: connection closed after 4990 of 5000 bytes");
  server->set_config("{\"x\":1}");
  auto ok = get_text(rc.client, api_url(base(), "config"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "{\"x\":1}");
  // get_text makes a single attempt: none of the failures above led to a pause.
  EXPECT_TRUE(rc.sleeps.empty());
}

// Documents, signatures and launcher builds are read up to a fixed limit: an
// announced length beyond it is refused before any byte is read, an endless or
// unannounced body as soon as it passes the limit; a body of exactly the limit
// passes. A build that is too long is not asked for again.
TEST_F(ContentClientTest, BodiesAreReadUpToTheirLimit) {
  // Small enough to cross quickly. The same number appears in the two expected texts below, so
  // they must change together.
  constexpr std::uint64_t kLimit = 20000;
  std::filesystem::create_directories(dir.path() / "launcher");
  test::write_file(dir.path() / "launcher" / "exact.exe", std::string(kLimit, 'e'));
  test::write_file(dir.path() / "launcher" / "long.exe", std::string(kLimit + 1, 'l'));
  // The file itself is far below the limit, so only the endless sending can take this body past
  // it.
  test::write_file(dir.path() / "launcher" / "endless.exe", std::string(1000, 'n'));
  test::write_file(dir.path() / "launcher" / "nolen.exe", std::string(kLimit + 1, 'u'));
  server->add_fault("/launcher/endless.exe", Fault::make(Fault::Kind::Endless));
  server->add_fault("/launcher/nolen.exe", Fault::make(Fault::Kind::NoLength));
  const std::string text_too_long = "Ответ сервера больше 20000 байт";
  const std::string build_too_long = "файл больше 20000 байт";
  struct Case {
    std::string file;
    bool passes;
  } cases[] = {{"exact.exe", true}, {"long.exe", false}, {"endless.exe", false}, {"nolen.exe", false}};
  for (const auto& c : cases) {
    const std::string url = launcher_url(base(), c.file);
    // The same address goes through both readers because they share the limit but word the refusal
    // differently.
    auto text = get_text(rc.client, url, kLimit);
    auto bytes = get_bytes_with_retries(rc.client, url, kLimit);
    if (c.passes) {
      ASSERT_TRUE(text.ok()) << c.file << ": " << text.error();
      ASSERT_TRUE(bytes.ok()) << c.file << ": " << bytes.error();
      EXPECT_EQ(text->size(), kLimit);
      EXPECT_EQ(*bytes, *text);
    } else {
      ASSERT_FALSE(text.ok()) << c.file;
      EXPECT_EQ(text.error(), text_too_long) << c.file;
      ASSERT_FALSE(bytes.ok()) << c.file;
      EXPECT_EQ(bytes.error(), build_too_long) << c.file;
    }
    // One request each: a body too long is not tried again.
    EXPECT_EQ(server->count("GET", "/launcher/" + c.file), 2) << c.file;
  }
  EXPECT_TRUE(rc.sleeps.empty());
  // The default limits are the documented ones.
  EXPECT_EQ(MAX_DOCUMENT_BYTES, 64u * 1024 * 1024);
  // These 16384 bytes are the number in the error that the next test expects for an endless
  // signature.
  EXPECT_EQ(minisign::MAX_SIGNATURE_FILE, 16u * 1024);
}

// An endless signature ends that mirror's try with a clear record; the next
// mirror is then used.
TEST_F(ContentClientTest, AnEndlessSignatureEndsOnlyThatMirrorsTry) {
  test::TestPublisher publisher;
  TempDir other_dir;
  ContentServer other(other_dir.path());
  // Both mirrors serve the same documents signed with the same key, so the fault added below is
  // the only difference between them.
  for (ContentServer* s : {server.get(), &other}) {
    publisher.serve_manifest(*s, "{\"a.txt\":\"0cc175b9c0f1b6a831c399e269772661\"}");
    publisher.serve_config(*s, "{}");
  }
  server->add_fault("/api/manifest.minisig", Fault::make(Fault::Kind::Endless));
  auto connection = connect_content_server(rc.client, std::vector<std::string>{base(), other.base_url()},
                                           publisher.trust());
  ASSERT_TRUE(connection.ok()) << connection.error();
  EXPECT_EQ(connection->base, other.base_url());
  // The first connection succeeded and so shows no record of the mirror it passed over. Asking
  // that mirror alone brings the record out; the fault has no limit on its uses and still applies.
  auto alone = connect_content_server(rc.client, std::vector<std::string>{base()}, publisher.trust());
  ASSERT_FALSE(alone.ok());
  // The opening differs from the one for a lost connection: this mirror did answer, but its
  // manifest came without a usable signature.
  EXPECT_EQ(alone.error(), "Данные сервера обновлений не прошли проверку подписи. " + base() +
                               ": manifest: нет подписи (Ответ сервера больше 16384 байт)");
}

// The result is a bare optional, so a zero length, a missing header, an error status and a refused
// connection all look alike to the caller: the length is unknown.
TEST_F(ContentClientTest, HeadLengthOnlyForAnnouncedNonZeroLengths) {
  test::write_file(dir.path() / "f.bin", std::string(12345, 'a'));
  test::write_file(dir.path() / "empty.bin", "");
  test::write_file(dir.path() / "nolen.bin", "abc");
  server->add_fault("/files/nolen.bin", Fault::make(Fault::Kind::NoLength));
  server->add_fault("/files/err.bin", Fault::make(Fault::Kind::Status, 500));
  struct Case {
    std::string url;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {file_url(base(), "f.bin"), 12345},      {file_url(base(), "missing.bin"), std::nullopt},
      {file_url(base(), "empty.bin"), std::nullopt}, {file_url(base(), "nolen.bin"), std::nullopt},
      {file_url(base(), "err.bin"), std::nullopt},   {refused_base() + "/files/f.bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(head_length(rc.client, c.url), c.length) << c.url;
  auto log = server->requests();
  ASSERT_FALSE(log.empty());
  // The first logged request belongs to the first case, f.bin.
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[0].headers["connection"], "close");
  EXPECT_EQ(log[0].headers["cache-control"], "no-cache");
}

TEST_F(ContentClientTest, BytesWithRetriesSucceedsAfterFailures) {
  std::string body(5000, '\0');
  // Multiplying by 7, which shares no factor with 256, runs through all 256 byte values, zero and
  // line ends among them. A download that treated the body as text would not match.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  std::filesystem::create_directories(dir.path() / "launcher");
  test::write_file(dir.path() / "launcher" / "kestlauncher.exe", body);
  // The fault wears off after two uses: attempts one and two get 503, the third gets the file.
  // That makes three requests with pauses of 600 and 1200 ms between them.
  server->add_fault("/launcher/kestlauncher.exe", Fault::make(Fault::Kind::Status, 503).limit(2));
  auto r = get_bytes_with_retries(rc.client, launcher_url(base(), "kestlauncher.exe"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), body);
  EXPECT_EQ(rc.sleeps, (std::vector<std::chrono::milliseconds>{600ms, 1200ms}));
  auto log = server->requests();
  ASSERT_EQ(log.size(), 3u);
  for (auto& h : {std::pair{"connection", "close"}, std::pair{"accept-encoding", "identity"},
                  std::pair{"cache-control", "no-cache"}, std::pair{"pragma", "no-cache"}})
    EXPECT_EQ(log[2].headers[h.first], h.second);
}

TEST_F(ContentClientTest, BytesWithRetriesReportsTheLastAttemptsError) {
  std::filesystem::create_directories(dir.path() / "launcher");
  test::write_file(dir.path() / "launcher" / "short.exe", std::string(1000, 'k'));
  test::write_file(dir.path() / "launcher" / "empty.exe", "");
  test::write_file(dir.path() / "launcher" / "reset.exe", std::string(100000, 'k'));
  test::write_file(dir.path() / "launcher" / "nolen.exe", "");
  server->add_fault("/launcher/short.exe", Fault::make(Fault::Kind::Truncate, 0, 1));
  server->add_fault("/launcher/reset.exe", Fault::make(Fault::Kind::Reset, 0, 100));
  server->add_fault("/launcher/nolen.exe", Fault::make(Fault::Kind::NoLength));
  struct Case {
    std::string file;
    std::string error;
    bool prefix_only;
  } cases[] = {
      {"short.exe", "файл обрезан: получено 999 из 1000 байт", false},
      {"missing.exe", "HTTP 404 Not Found", false},
      {"empty.exe", "пустой ответ сервера", false},
      {"nolen.exe", "пустой ответ сервера", false},
      {"reset.exe", "обрыв загрузки: ", true},
  };
  for (const auto& c : cases) {
    // The client is shared by the cases, so the list must be emptied or the pauses of the previous
    // case would be counted again.
    rc.sleeps.clear();
    const std::string path = "/launcher/" + c.file;
    auto r = get_bytes_with_retries(rc.client, launcher_url(base(), c.file));
    ASSERT_FALSE(r.ok()) << c.file;
    if (c.prefix_only) {
#ifdef _WIN32
      // WinHTTP may report a reset as an early end of the body.
      if (r.error() == "файл обрезан: получено 100 из 100000 байт") continue;
#endif
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
    else
      EXPECT_EQ(r.error(), c.error);
    // Eight requests and seven pauses, for the missing file as well: a 404 is tried again like any
    // other failure.
    EXPECT_EQ(server->count("GET", path), 8) << c.file;
    EXPECT_EQ(rc.sleeps, full_schedule()) << c.file;
  }
  std::chrono::milliseconds total{0};
  for (auto d : full_schedule()) total += d;
  // 600 ms × (1 + 2 + … + 7) = 600 × 28 = 16800 ms, the longest a download spends waiting between
  // attempts at this jitter.
  EXPECT_EQ(total, 16800ms);
  auto refused = get_bytes_with_retries(rc.client, refused_base() + "/launcher/x.exe");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
}

// The server's answer gives the code: 404 is NotOnServer (a file the server
// lacks), any other refusal and a failed connection Other. The texts are the
// same as ever.
TEST_F(ContentClientTest, HttpStatusesCarryTheirCode) {
  const std::pair<int, ErrorCode> statuses[] = {{404, ErrorCode::NotOnServer}, {200, ErrorCode::Other},
                                                {403, ErrorCode::Other},    {410, ErrorCode::Other},
                                                {500, ErrorCode::Other},    {503, ErrorCode::Other}};
  for (const auto& [status, code] : statuses) EXPECT_EQ(http_error_code(status), code) << status;

  struct Case {
    const char* file;
    int status;  // 0: the file is not there
    ErrorCode code;
  };
  const Case cases[] = {{"none.txt", 0, ErrorCode::NotOnServer},
                        {"forbidden.txt", 403, ErrorCode::Other},
                        {"gone.txt", 410, ErrorCode::Other},
                        {"broken.txt", 500, ErrorCode::Other},
                        {"missing-on-get.txt", 404, ErrorCode::NotOnServer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // With status 0 the file is not written and the 404 is the server's own. The last case has its
    // file in place and gets the 404 from the fault; both must carry the same code.
    if (c.status != 0) {
      test::write_file(dir.path() / c.file, "served");
      server->add_fault(std::string("/files/") + c.file, Fault::make(Fault::Kind::Status, c.status));
    }
    const std::string answered = platform::http_status_text(c.status != 0 ? c.status : 404);
    auto text = get_text(rc.client, base() + "/files/" + c.file);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Сервер вернул HTTP " + answered);
    EXPECT_EQ(text.code(), c.code);
    rc.sleeps.clear();
    auto bytes = get_bytes_with_retries(rc.client, base() + "/files/" + c.file);
    ASSERT_FALSE(bytes.ok());
    // The download reports the bare status, without the words get_text puts before it, so the two
    // texts are compared separately while the code is shared.
    EXPECT_EQ(bytes.error(), "HTTP " + answered);
    EXPECT_EQ(bytes.code(), c.code) << "the last of the eight tries";
    EXPECT_EQ(rc.sleeps, full_schedule());
  }
  // No HTTP answer at all: the server could not be reached.
  auto refused = get_text(rc.client, refused_base() + "/api/config");
  ASSERT_FALSE(refused.ok());
  // get_text gives a refused connection a code of its own, so a caller can tell it from a server
  // that answered with an error.
  EXPECT_EQ(refused.code(), ErrorCode::NoConnection);
}

// Reading fails only on text that is not JSON. A value of the wrong type falls back to its
// default: any "launcher" member, even 5, gives a release with version "0", while a missing one
// gives none. An MD5 is lowercased.
TEST(RemoteConfigTest, MembersAndDefaults) {
  struct Case {
    std::string doc;
    std::optional<LauncherRelease> launcher;
    std::vector<std::string> clear;
  } cases[] = {
      {R"({"launcher": 5})", LauncherRelease{"0", "kestlauncher.exe", std::nullopt}, {}},
      {R"({})", std::nullopt, {}},
      {R"({"launcher": {}})", LauncherRelease{"0", "kestlauncher.exe", std::nullopt}, {}},
      {R"({"launcher": {"version": "1.3.0", "file": "k2.exe", "md5": "ABCDEF0123"}})",
       LauncherRelease{"1.3.0", "k2.exe", "abcdef0123"}, {}},
      {R"({"launcher": {"version": 13, "file": null, "md5": 1}})",
       LauncherRelease{"0", "kestlauncher.exe", std::nullopt}, {}},
      {R"({"clearBeforeUpdate": ["BepInEx/cache", "../x", 7]})", std::nullopt, {"BepInEx/cache"}},
      {R"({"clearBeforeUpdate": ["BepInEx\\plugins\\old", "C:/Windows", "/etc", "", "cfg"]})", std::nullopt,
       {"BepInEx/plugins/old", "cfg"}},
      {R"({"clearBeforeUpdate": "BepInEx/cache"})", std::nullopt, {}},
      {R"([{"launcher": {"version": "9"}}])", std::nullopt, {}},
      {R"("text")", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto r = read_remote_config(c.doc);
    ASSERT_TRUE(r.ok()) << c.doc;
    EXPECT_EQ(launcher_release(*r), c.launcher) << c.doc;
    // Entries are judged one by one: parent, drive and absolute paths, empty strings and
    // non-strings are dropped, the others stay with backslashes turned into slashes. So
    // "BepInEx\\plugins\\old" and "cfg" survive among three refused neighbours.
    EXPECT_EQ(clear_before_update(*r), c.clear) << c.doc;
  }
  auto bad = read_remote_config("{not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
}

}  // namespace
}  // namespace kest
