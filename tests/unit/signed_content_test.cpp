// Attacks on signed content, each through the real HTTP path (the fault server on
// loopback) against a launcher that holds the publisher's key: the update run,
// the self-update and the recovery from the content server refuse what the
// publisher did not sign, say why, and leave the game folder, the executable
// and the rollback memory as they were; the genuine content is then accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cdn/download.h"
#include "core/md5.h"
#include "platform/disk.h"
#include "platform/paths.h"
#include "platform/tcp.h"
#include "support/content_server.h"
#include "support/launcher_builds.h"
#include "support/test_publisher.h"
#include "support/test_support.h"
#include "update/recovery.h"
#include "update/self_update.h"
#include "update/update_run.h"
#include "update/verification.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::ContentServer;
using test::executable_bytes;
using test::Fault;
using test::TempDir;
using test::TestPublisher;

constexpr std::uint64_t OLDER = 1'700'000'000;  // an earlier publication
constexpr std::uint64_t NOW = 1'700'000'100;    // the genuine, current one

std::string md5_of(std::string_view bytes) { return md5_bytes(bytes).value(); }

std::string manifest_json(const std::map<std::string, std::string>& files) {
  std::string s = "{";
  for (const auto& [path, bytes] : files) s += (s.size() > 1 ? ",\"" : "\"") + path + "\":\"" + md5_of(bytes) + "\"";
  return s + "}";
}

std::string config_json(const std::string& version, const std::string& file, const std::optional<std::string>& md5,
                        const std::string& clear = "BepInEx/cache") {
  std::string s = "{\"clearBeforeUpdate\":[\"" + clear + "\"],\"launcher\":{\"version\":\"" + version +
                  "\",\"file\":\"" + file + "\"";
  if (md5) s += ",\"md5\":\"" + *md5 + "\"";
  return s + "}}";
}

// Everything a test sees of the launcher's installation and the game folder.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files[path_utf8(it->path().lexically_relative(folder))] = test::read_file(it->path());
  return files;
}

// The community's content as the publisher signed it, and the tools to spoil it.
struct Scene {
  test::LauncherInstall install;
  TestPublisher publisher;
  TestPublisher stranger;
  TempDir temp;
  test::ScopedEnv tmpdir{"TMPDIR", path_utf8(temp.path())};
  test::ScopedEnv tmp{"TMP", path_utf8(temp.path())};
  test::ScopedEnv temp_win{"TEMP", path_utf8(temp.path())};
  fs::path game = install.root() / "game";

  std::map<std::string, std::string> published{{"RustClient.exe", "client v2"}, {"BepInEx/plugins/Mod.dll", "mod v2"}};
  const std::string old_exe = executable_bytes(70000, 'O');
  const std::string new_exe = executable_bytes(70000, 'N');
  const std::string damaged_exe = executable_bytes(100, 'D');
  std::string manifest = manifest_json(published);
  std::string config = config_json("9.0", "kestlauncher.exe", md5_of(new_exe));

  Scene() {
    publisher.now = NOW;
    stranger.now = NOW;
    install.publisher = &publisher;
    put(game / "RustClient.exe", "client v1");
    put(game / "BepInEx" / "plugins" / "Mod.dll", "mod v1");
    put(game / "BepInEx" / "cache" / "c.dat", "cache");
    put(game / "cfg" / "keys.cfg", "the player's keys");
    test::write_file(install.target(), old_exe);
    publish_genuine();
  }

  static void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    test::write_file(file, bytes);
  }
  ContentServer& server() { return install.server(); }
  fs::path build(const std::string& file) { return install.builds() / u8path(file); }

  // The current publication: documents, the offered build and their signatures.
  void publish_genuine() {
    server().clear_faults();
    for (const auto& [path, bytes] : published) put(install.root() / "content" / u8path(path), bytes);
    publisher.serve_manifest(server(), manifest);
    publisher.serve_config(server(), config);
    publisher.serve_file_list(server(), manifest, published);
    test::write_file(build("kestlauncher.exe"), new_exe);
    publisher.sign_file(build("kestlauncher.exe"));
  }
  // The launcher accepted the current publication at an earlier start.
  void remember_current() {
    const auto id = publisher.key().id;
    EXPECT_TRUE(remember_accepted(publisher.trust(install.trust_store()), {{"manifest.json", NOW, id},
                                                                          {"config.json", NOW, id},
                                                                          {"files.json", NOW, id},
                                                                          {"kestlauncher.exe", NOW, id}})
                    .ok());
  }
  // The genuine signatures (Ed25519 is deterministic: the ones being served).
  std::string manifest_signature() const { return publisher.signature(manifest, "manifest.json"); }
  std::string config_signature() const { return publisher.signature(config, "config.json"); }

  UpdateSystem environment() {
    UpdateSystem env;
    env.build_client = [](std::string_view version) -> Result<ContentClient> {
      auto c = build_content_client(version);
      if (c.ok()) c->sleep = [](std::chrono::milliseconds) {};
      return c;
    };
    const std::string base = server().base_url();
    env.bases = [base](const LauncherSettings&) { return std::vector<std::string>{base}; };
    env.is_elevated = [] { return false; };
    env.is_update_helper = [] { return false; };
    env.run_elevated_update = [this](const fs::path&, std::optional<std::uint64_t> published_at) -> Result<std::uint32_t> {
      elevations.push_back(published_at);
      return std::uint32_t{0};
    };
    env.probe_writable = [this](const fs::path& p) { return !protected_folder && probe_writable(p); };
    env.available_bytes = [](const fs::path& p) { return platform::available_disk_bytes(p); };
    const PublisherTrust trust = publisher.trust(install.trust_store());
    env.publisher_trust = [trust] { return trust; };
    return env;
  }
  RunProgress run() {
    auto [tx, rx] = make_channel<RunProgress>();
    run_update(std::move(tx), game, install.settings, environment());
    RunProgress last;
    while (auto r = rx.recv()) last = *r;
    EXPECT_TRUE(last.finished);
    return last;
  }
  // The start-up check with a plausible executable (self-update) or a damaged one (recovery).
  SelfCheckOutcome start(bool damaged) {
    target_bytes = damaged ? damaged_exe : old_exe;
    test::write_file(install.target(), target_bytes);
    return startup_self_check(install.settings, install.system());
  }
  std::string target_bytes = old_exe;  // what the last start found as its executable
  // The game folder refuses writing: the run asks an elevated helper, which is
  // told the accepted manifest's publication time.
  bool protected_folder = false;
  std::vector<std::optional<std::uint64_t>> elevations;
  // A file another program put under the staged name, with a signature beside it when given.
  void drop_staged(const std::string& bytes, const std::optional<std::string>& signature = std::nullopt) {
    test::write_file(install.staged(), bytes);
    if (signature) test::write_file(staged_signature_path(install.staged()), *signature);
  }
};

// Where the attack is met: connecting to the content server (every path), the
// offered build's download (self-update and recovery), the start-up check of
// a staged file, a game file's ranged download, a game file's placement.
enum class Stage { Connection, LauncherBuild, Staged, RangedDownload, GameFile };

struct Attack {
  const char* name;
  Stage stage;
  std::function<void(Scene&)> make;
  std::function<std::string(Scene&)> reason;  // the record or the reason after its prefix
};

std::string refused(const std::string& why) { return "подпись не прошла проверку (" + why + ")"; }
std::string missing(const std::string& why) { return "нет подписи (" + why + ")"; }
const char* kNotFound = "Сервер вернул HTTP 404 Not Found";
const char* kChanged = "документ не совпадает с подписью";
const std::string kPortalPage = "<!DOCTYPE html>\n<html>\n<body>Wi-Fi login</body>\n</html>\n";

std::string cut_half(const std::string& text) { return text.substr(0, text.size() / 2); }

// A build offered without a digest in the configuration: only its signature
// vouches for it.
void offer_without_digest(Scene& s) {
  s.config = config_json("9.0", "kestlauncher.exe", std::nullopt);
  s.publisher.serve_config(s.server(), s.config);
}

// Two 128-byte blocks with one MD5 (Wang et al., 2004): any common suffix keeps
// the collision, so a plugin author can hand the operator one file and serve
// its twin from a mirror.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
const std::string kCollisionA = from_hex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
const std::string kCollisionB = from_hex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");
const std::string kPluginBody = "the rest of the plugin, the same in both twins";

// A large game file, published genuinely, that the run fetches in ranges.
const char* kLargeFile = "RustClient_Data/sharedassets0.assets";
void publish_large_file(Scene& s) {
  std::string bytes(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  s.published[kLargeFile] = bytes;
  s.manifest = manifest_json(s.published);
  s.publish_genuine();
}

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> table = {
      {"TamperedManifest", Stage::Connection,
       [](Scene& s) {
         // An attacker's plugin in place of the published one.
         auto files = s.published;
         files["BepInEx/plugins/Mod.dll"] = "evil";
         s.server().set_manifest(manifest_json(files));
         Scene::put(s.install.root() / "content" / "BepInEx" / "plugins" / "Mod.dll", "evil");
       },
       [](Scene&) { return "manifest: " + refused(kChanged); }},
      {"TamperedConfigurationOfferingANewLauncher", Stage::Connection,
       [](Scene& s) {
         const std::string evil = executable_bytes(80000, 'E');
         test::write_file(s.build("evil.exe"), evil);
         s.server().set_config(config_json("99.0", "evil.exe", md5_of(evil), "cfg"));
       },
       [](Scene&) { return "config: " + refused(kChanged); }},
      {"TamperedLauncherBuild", Stage::LauncherBuild,
       [](Scene& s) {
         offer_without_digest(s);
         test::write_file(s.build("kestlauncher.exe"), executable_bytes(70000, 'E'));
       },
       [](Scene&) { return refused(kChanged); }},
      {"TamperedLauncherBuildWithItsDigest", Stage::LauncherBuild,
       [](Scene& s) { test::write_file(s.build("kestlauncher.exe"), executable_bytes(70000, 'E')); },
       [](Scene&) { return std::string("md5 не совпал"); }},
      {"SignedByAnotherKey", Stage::Connection,
       [](Scene& s) {
         s.stranger.serve_manifest(s.server(), s.manifest);
         s.stranger.serve_config(s.server(), s.config);
         s.stranger.sign_file(s.build("kestlauncher.exe"));
       },
       [](Scene& s) { return "manifest: " + refused("подписано другим ключом " + s.stranger.key_id()); }},
      {"LauncherBuildSignedByAnotherKey", Stage::LauncherBuild,
       [](Scene& s) { s.stranger.sign_file(s.build("kestlauncher.exe")); },
       [](Scene& s) { return refused("подписано другим ключом " + s.stranger.key_id()); }},
      {"ConfigurationSignatureServedAsTheManifests", Stage::Connection,
       [](Scene& s) { s.server().set_document("/api/manifest.minisig", s.config_signature()); },
       [](Scene&) { return "manifest: " + refused(kChanged); }},
      {"ConfigurationServedAsTheManifest", Stage::Connection,
       [](Scene& s) {
         s.server().set_manifest(s.config);
         s.server().set_document("/api/manifest.minisig", s.config_signature());
       },
       [](Scene&) { return "manifest: " + refused("подпись относится к config.json"); }},
      {"AnotherSignedBuildServedAsTheOfferedOne", Stage::LauncherBuild,
       [](Scene& s) {
         offer_without_digest(s);
         // A beta build the publisher signed under its own name.
         const std::string beta = executable_bytes(75000, 'B');
         test::write_file(s.build("kestlauncher.exe"), beta);
         test::write_file(s.build("kestlauncher.exe.minisig"), s.publisher.signature(beta, "kestlauncher-beta.exe"));
       },
       [](Scene&) { return refused("подпись относится к kestlauncher-beta.exe"); }},
      {"ReplayOfAnOlderManifest", Stage::Connection,
       [](Scene& s) {
         s.remember_current();
         const std::string old = manifest_json({{"RustClient.exe", "client v0"}});
         s.server().set_manifest(old);
         s.server().set_document("/api/manifest.minisig", s.publisher.signature(old, "manifest.json", OLDER));
       },
       [](Scene&) {
         return "manifest: " + refused("rollback: публикация от " + publication_time_text(OLDER) +
                                       " старше уже принятой от " + publication_time_text(NOW));
       }},
      {"ReplayOfAnOlderConfigurationOfferingAnOldBuild", Stage::Connection,
       [](Scene& s) {
         s.remember_current();
         const std::string old_build = executable_bytes(66000, 'o');
         test::write_file(s.build("kestlauncher-1.0.exe"), old_build);
         test::write_file(s.build("kestlauncher-1.0.exe.minisig"),
                          s.publisher.signature(old_build, "kestlauncher-1.0.exe", OLDER));
         const std::string old = config_json("1.0", "kestlauncher-1.0.exe", md5_of(old_build));
         s.server().set_config(old);
         s.server().set_document("/api/config.minisig", s.publisher.signature(old, "config.json", OLDER));
       },
       [](Scene&) {
         return "config: " + refused("rollback: публикация от " + publication_time_text(OLDER) +
                                     " старше уже принятой от " + publication_time_text(NOW));
       }},
      {"ReplayOfAnOlderLauncherBuild", Stage::LauncherBuild,
       [](Scene& s) {
         s.remember_current();
         offer_without_digest(s);
         const std::string old_build = executable_bytes(66000, 'o');
         test::write_file(s.build("kestlauncher.exe"), old_build);
         test::write_file(s.build("kestlauncher.exe.minisig"), s.publisher.signature(old_build, "kestlauncher.exe", OLDER));
       },
       [](Scene&) {
         return refused("rollback: публикация от " + publication_time_text(OLDER) + " старше уже принятой от " +
                        publication_time_text(NOW));
       }},
      {"MissingSignatures", Stage::Connection,
       [](Scene& s) {
         s.server().set_document("/api/manifest.minisig", std::nullopt);
         s.server().set_document("/api/config.minisig", std::nullopt);
         fs::remove(s.build("kestlauncher.exe.minisig"));
       },
       [](Scene&) { return "manifest: " + missing(kNotFound); }},
      {"MissingConfigurationSignature", Stage::Connection,
       [](Scene& s) { s.server().set_document("/api/config.minisig", std::nullopt); },
       [](Scene&) { return "config: " + missing(kNotFound); }},
      {"MissingLauncherBuildSignature", Stage::LauncherBuild,
       [](Scene& s) { fs::remove(s.build("kestlauncher.exe.minisig")); },
       [](Scene&) { return missing(kNotFound); }},
      {"TruncatedManifestSignature", Stage::Connection,
       [](Scene& s) { s.server().set_document("/api/manifest.minisig", cut_half(s.manifest_signature())); },
       [](Scene&) { return "manifest: " + refused("файл подписи повреждён: меньше четырёх строк"); }},
      {"ManifestSignatureCutByTheConnection", Stage::Connection,
       [](Scene& s) { s.server().add_fault("/api/manifest.minisig", Fault::make(Fault::Kind::Truncate, 0, 30)); },
       [](Scene& s) {
         const std::size_t size = s.manifest_signature().size();
         return "manifest: " + missing("Пустой ответ сервера: connection closed after " + std::to_string(size - 30) +
                                       " of " + std::to_string(size) + " bytes");
       }},
      {"GarbageManifestSignature", Stage::Connection,
       [](Scene& s) { s.server().set_document("/api/manifest.minisig", kPortalPage); },
       [](Scene&) { return "manifest: " + refused("файл подписи повреждён: нет строки untrusted comment"); }},
      {"GarbageConfigurationSignature", Stage::Connection,
       [](Scene& s) { s.server().set_document("/api/config.minisig", std::string("\x00\x01\xfe\xff", 4)); },
       [](Scene&) { return "config: " + refused("файл подписи повреждён: меньше четырёх строк"); }},
      {"TruncatedLauncherBuildSignature", Stage::LauncherBuild,
       [](Scene& s) {
         const fs::path sig = s.build("kestlauncher.exe.minisig");
         test::write_file(sig, cut_half(test::read_file(sig)));
       },
       [](Scene&) { return refused("файл подписи повреждён: меньше четырёх строк"); }},
      {"GarbageLauncherBuildSignature", Stage::LauncherBuild,
       [](Scene& s) { test::write_file(s.build("kestlauncher.exe.minisig"), kPortalPage); },
       [](Scene&) { return refused("файл подписи повреждён: нет строки untrusted comment"); }},
      {"EndlessManifestSignature", Stage::Connection,
       [](Scene& s) { s.server().add_fault("/api/manifest.minisig", Fault::make(Fault::Kind::Endless)); },
       [](Scene&) { return "manifest: " + missing("Ответ сервера больше 16384 байт"); }},
      {"EndlessLauncherBuildSignature", Stage::LauncherBuild,
       [](Scene& s) { s.server().add_fault("/launcher/kestlauncher.exe.minisig", Fault::make(Fault::Kind::Endless)); },
       [](Scene&) { return missing("Ответ сервера больше 16384 байт"); }},
      {"DroppedStagedLauncher", Stage::Staged,
       // A browser's download or another program's file under the staged name.
       [](Scene& s) { s.drop_staged(executable_bytes(72000, 'X')); },
       [](Scene&) { return missing("нет файла kestlauncher.exe.new.minisig"); }},
      {"DroppedStagedLauncherWithTheOfferedBuildsSignature", Stage::Staged,
       [](Scene& s) { s.drop_staged(executable_bytes(70000, 'X'), test::read_file(s.build("kestlauncher.exe.minisig"))); },
       [](Scene&) { return refused(kChanged); }},
      {"DroppedStagedLauncherSignedByAnotherKey", Stage::Staged,
       [](Scene& s) {
         const std::string evil = executable_bytes(70000, 'X');
         s.drop_staged(evil, s.stranger.signature(evil, "kestlauncher.exe"));
       },
       [](Scene& s) { return refused("подписано другим ключом " + s.stranger.key_id()); }},
      {"DroppedOlderSignedBuild", Stage::Staged,
       [](Scene& s) {
         s.remember_current();
         const std::string old_build = executable_bytes(66000, 'o');
         s.drop_staged(old_build, s.publisher.signature(old_build, "kestlauncher.exe", OLDER));
       },
       [](Scene&) {
         return refused("rollback: публикация от " + publication_time_text(OLDER) + " старше уже принятой от " +
                        publication_time_text(NOW));
       }},
      {"DroppedStagedLauncherWithAHugeSignature", Stage::Staged,
       [](Scene& s) { s.drop_staged(executable_bytes(70000, 'X'), std::string(16 * 1024 + 1, 'A')); },
       [](Scene&) { return refused("файл подписи больше 16384 байт"); }},
      {"TamperedFileList", Stage::Connection,
       [](Scene& s) {
         // Another plugin's length and digest in the publisher's list.
         auto files = s.published;
         files["BepInEx/plugins/Mod.dll"] = "evil";
         s.server().set_document("/api/files", TestPublisher::file_list_text(s.manifest, files));
       },
       [](Scene&) { return "files: " + refused(kChanged); }},
      {"FileListOfAnotherPublication", Stage::Connection,
       [](Scene& s) {
         // Signed by the publisher, but for another manifest (a mirror mixing releases).
         auto files = s.published;
         files["BepInEx/plugins/Mod.dll"] = "mod v3";
         s.publisher.serve_file_list(s.server(), manifest_json(files), files);
       },
       [](Scene&) { return std::string("files: список файлов от другого manifest"); }},
      {"FileListDroppedAfterOneWasAccepted", Stage::Connection,
       [](Scene& s) {
         // A mirror that leaves the strong digests out, so that MD5 alone would bind the files.
         s.remember_current();
         s.server().set_document("/api/files", std::nullopt);
         s.server().set_document("/api/files.minisig", std::nullopt);
       },
       [](Scene&) { return std::string("files: нет списка файлов (") + kNotFound + ")"; }},
      {"CollidingTwinOfAPlugin", Stage::GameFile,
       [](Scene& s) {
         // The operator published the author's file; a mirror serves its MD5 twin.
         s.published["BepInEx/plugins/Mod.dll"] = kCollisionA + kPluginBody;
         s.manifest = manifest_json(s.published);
         s.publish_genuine();
         Scene::put(s.install.root() / "content" / "BepInEx" / "plugins" / "Mod.dll", kCollisionB + kPluginBody);
       },
       [](Scene&) { return std::string("Хеш не совпал: BepInEx/plugins/Mod.dll"); }},
      {"PartialAnswerLongerThanItsRange", Stage::RangedDownload,
       [](Scene& s) {
         publish_large_file(s);
         // A GiB of filler after every range asked for.
         s.server().add_fault(std::string("/files/") + kLargeFile, Fault::make(Fault::Kind::LongParts, 0, 1ull << 30));
       },
       [](Scene&) { return std::string("обрыв range: ответ 206 длиннее диапазона (786432 байт)"); }},
  };
  return table;
}

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.name; }

class SignedContentAttack : public ::testing::TestWithParam<Attack> {};

TEST_P(SignedContentAttack, IsRefusedWithItsReasonAndTheGenuineContentIsThenAccepted) {
  const Attack& attack = GetParam();
  Scene s;
  attack.make(s);
  const std::string reason = attack.reason(s);
  const std::string base = s.server().base_url();
  const auto game_before = snapshot(s.game);
  const auto data_before = snapshot(s.install.data());
  const std::string store_before = test::read_file(s.install.trust_store());

  if (attack.stage == Stage::Staged) {
    // Refused and removed at the next start, whether the executable is sound or
    // damaged; nothing is asked of the server, nothing installed or started.
    const SelfCheckOutcome expected =
        SelfCheckOutcome::skipped("Восстановление лаунчера (.new): " + reason, "Launcher repair (.new): " + reason);
    EXPECT_EQ(s.start(false), expected);
    EXPECT_TRUE(test::HoldsBytes(s.install.target(), s.old_exe));
    EXPECT_FALSE(fs::exists(s.install.staged()));
    attack.make(s);
    EXPECT_EQ(s.start(true), expected);
    EXPECT_TRUE(s.server().requests().empty());
    EXPECT_EQ(test::read_file(s.install.trust_store()), store_before);
  } else if (attack.stage == Stage::RangedDownload) {
    // The ranged phase stops at the first byte past a range, with its reason,
    // and leaves nothing behind; the run's next step fetches the file whole.
    auto client = build_content_client("test");
    ASSERT_TRUE(client.ok());
    TransferGauge gauge([](const TransferProgress&) {}, std::chrono::steady_clock::now);
    const fs::path destination = s.game / u8path(kLargeFile);
    auto ranged = download_ranged(*client, file_url(base, kLargeFile), destination, s.published[kLargeFile].size(), gauge);
    ASSERT_FALSE(ranged.ok());
    EXPECT_EQ(ranged.error(), reason);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_LT(s.server().body_bytes_sent(), 64u * 1024 * 1024) << "the filler was read on";
  } else if (attack.stage == Stage::GameFile) {
    // Both twins have the manifest's MD5; only the listed SHA-256 tells them apart.
    ASSERT_EQ(md5_of(kCollisionA + kPluginBody), md5_of(kCollisionB + kPluginBody));
    const RunProgress last = s.run();
    EXPECT_EQ(last.error, std::optional<std::string>(reason));
    // The clearing before the downloads took the cache, as any run does; no
    // other file changed.
    auto game_expected = game_before;
    game_expected.erase(path_utf8(fs::path("BepInEx") / "cache" / "c.dat"));
    EXPECT_EQ(snapshot(s.game), game_expected);
    // The list that refused the twin was the publisher's, and is remembered.
    EXPECT_NE(test::read_file(s.install.trust_store()).find("\"files.json\""), std::string::npos);
  } else if (attack.stage == Stage::Connection) {
    const std::string record = "Данные сервера обновлений не прошли проверку подписи. " + base + ": " + reason;
    const RunProgress last = s.run();
    EXPECT_EQ(last.error, std::optional<std::string>(record));
    EXPECT_EQ(s.start(false), SelfCheckOutcome::skipped(record));
    EXPECT_EQ(s.start(true), SelfCheckOutcome::skipped("Восстановление лаунчера (CDN): " + record,
                                                       "Launcher repair (CDN): " + record));
    // Nothing accepted: the rollback memory is as it was.
    EXPECT_EQ(test::read_file(s.install.trust_store()), store_before);
  } else {
    // (The English reasons of the self-check are tested with the self-update.)
    const SelfCheckOutcome update = s.start(false);
    EXPECT_EQ(update.kind, SelfCheckOutcome::Kind::Skipped);
    EXPECT_EQ(update.text, "Ошибка загрузки лаунчера: " + reason);
    const SelfCheckOutcome repair = s.start(true);
    EXPECT_EQ(repair.kind, SelfCheckOutcome::Kind::Skipped);
    EXPECT_EQ(repair.text, "Восстановление лаунчера (CDN): Ошибка восстановления лаунчера: " + reason);
    // The manifest and the configuration passed; the build was not accepted.
    const std::string store = test::read_file(s.install.trust_store());
    if (store_before.empty()) {
      EXPECT_NE(store.find("\"config.json\""), std::string::npos) << store;
      EXPECT_EQ(store.find("kestlauncher.exe"), std::string::npos) << store;
    } else {
      EXPECT_EQ(store, store_before);
    }
  }
  // No file of the game folder, no executable changed; nothing was staged or started.
  if (attack.stage != Stage::GameFile) {
    EXPECT_EQ(snapshot(s.game), game_before);
  }
  EXPECT_TRUE(test::HoldsBytes(s.install.target(), s.target_bytes));
  EXPECT_FALSE(fs::exists(s.install.staged()));
  EXPECT_FALSE(fs::exists(staged_signature_path(s.install.staged())));
  EXPECT_FALSE(fs::exists(s.install.data() / "kestlauncher.exe"));
  auto data_after = snapshot(s.install.data());
  data_after.erase("trust.json");
  auto data_expected = data_before;
  data_expected.erase("trust.json");
  EXPECT_EQ(data_after, data_expected);
  EXPECT_TRUE(s.install.log.restarts.empty());

  // The genuine publication goes through every path.
  s.publish_genuine();
  const RunProgress updated = s.run();
  EXPECT_FALSE(updated.error) << *updated.error;
  EXPECT_EQ(updated.status, "Обновлено файлов: " + std::to_string(s.published.size()));
  for (const auto& [path, bytes] : s.published)
    EXPECT_TRUE(test::HoldsBytes(s.game / u8path(path), bytes)) << path;
  EXPECT_EQ(test::read_file(s.game / "cfg" / "keys.cfg"), "the player's keys");
  EXPECT_FALSE(fs::exists(s.game / "BepInEx" / "cache" / "c.dat"));
  EXPECT_EQ(s.start(true), SelfCheckOutcome::restarted("recovered-from-cdn"));
  EXPECT_TRUE(test::HoldsBytes(s.install.target(), s.new_exe));
  EXPECT_EQ(s.start(false), SelfCheckOutcome::restarted("9.0"));
  EXPECT_TRUE(test::HoldsBytes(s.install.target(), s.new_exe));
  const std::string store = test::read_file(s.install.trust_store());
  for (const char* name : {"manifest.json", "config.json", "files.json", "kestlauncher.exe"})
    EXPECT_NE(store.find(std::string("\"") + name + "\""), std::string::npos) << name << " in " << store;
}

INSTANTIATE_TEST_SUITE_P(Table, SignedContentAttack, ::testing::ValuesIn(attacks()),
                         [](const auto& info) { return std::string(info.param.name); });

// A window that needs an elevated helper tells it the manifest's publication it
// accepted; the helper takes nothing older, even with no memory of its own (it
// may run as another user, whose memory never saw that publication).
TEST(SignedContent, TheElevatedHelperTakesNothingOlderThanTheWindowAccepted) {
  Scene s;
  s.protected_folder = true;
  const RunProgress window = s.run();
  EXPECT_FALSE(window.error) << *window.error;
  EXPECT_EQ(s.elevations, (std::vector<std::optional<std::uint64_t>>{NOW}));

  // The helper: the mirror it reaches serves an older (genuinely signed) release.
  s.protected_folder = false;
  const auto game_before = snapshot(s.game);
  UpdateSystem helper = s.environment();
  helper.is_update_helper = [] { return true; };
  helper.publisher_trust = [&s] {
    PublisherTrust trust = s.publisher.trust();  // no memory at all
    trust.accepted_before["manifest.json"] = NOW + 50;
    return trust;
  };
  auto [tx, rx] = make_channel<RunProgress>();
  run_update(std::move(tx), s.game, s.install.settings, helper);
  RunProgress last;
  while (auto r = rx.recv()) last = *r;
  EXPECT_EQ(last.error, std::optional<std::string>("Данные сервера обновлений не прошли проверку подписи. " +
                                                   s.server().base_url() + ": manifest: " +
                                                   refused("rollback: публикация от " + publication_time_text(NOW) +
                                                           " старше уже принятой от " +
                                                           publication_time_text(NOW + 50))));
  EXPECT_EQ(snapshot(s.game), game_before);
}

// A rollback memory that cannot be written does not stop the update, and the
// player is told.
TEST(SignedContent, AMemoryThatCannotBeWrittenIsReported) {
  Scene s;
  const fs::path unwritable = s.game / "RustClient.exe" / "trust.json";  // its folder is a file
  UpdateSystem env = s.environment();
  env.publisher_trust = [&s, unwritable] { return s.publisher.trust(unwritable); };
  auto [tx, rx] = make_channel<RunProgress>();
  run_update(std::move(tx), s.game, s.install.settings, env);
  std::vector<RunProgress> records;
  while (auto r = rx.recv()) records.push_back(*r);
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records.back().error) << *records.back().error;
  const std::string told = "Не удалось сохранить принятые публикации (" + path_utf8(unwritable) + "): ";
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const RunProgress& r) { return r.status.starts_with(told); }))
      << "no record starts with " << told;
}

// The connection tries the next base when one serves unsigned content, and
// says "Нет связи" only when no base got as far as a signature.
TEST(SignedContent, AnUnsignedMirrorIsPassedOverForASignedOne) {
  Scene s;
  TempDir other_root;
  ContentServer unsigned_mirror(other_root.path());
  unsigned_mirror.set_manifest(s.manifest);
  unsigned_mirror.set_config(s.config);
  auto client = build_content_client("test");
  ASSERT_TRUE(client.ok());
  const PublisherTrust trust = s.publisher.trust(s.install.trust_store());
  auto connection = connect_content_server(
      *client, std::vector<std::string>{unsigned_mirror.base_url(), s.server().base_url()}, trust);
  ASSERT_TRUE(connection.ok()) << connection.error();
  EXPECT_EQ(connection->base, s.server().base_url());
  EXPECT_EQ(connection->config, std::optional<std::string>(s.config));
  // The checked configuration is the one used: nothing fetches it a second time.
  EXPECT_EQ(s.server().count("GET", "/api/config"), 1);
  EXPECT_TRUE(connection->files.has_value());
  // The health check first; then the six documents, asked for together.
  std::vector<std::string> order;
  for (const auto& r : s.server().requests()) order.push_back(r.path);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "/api/health");
  std::sort(order.begin() + 1, order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"/api/health", "/api/config", "/api/config.minisig", "/api/files",
                                             "/api/files.minisig", "/api/manifest", "/api/manifest.minisig"}));

  // Only unsigned content and a dead mirror: the signature is the reason given.
  std::string dead;
  {
    auto probe = platform::TcpServerSocket::listen_loopback(0);
    ASSERT_TRUE(probe.ok());
    dead = "http://127.0.0.1:" + std::to_string(probe->port());
  }
  auto refused_all =
      connect_content_server(*client, std::vector<std::string>{unsigned_mirror.base_url(), dead}, trust);
  ASSERT_FALSE(refused_all.ok());
  const std::string start = "Данные сервера обновлений не прошли проверку подписи. " + unsigned_mirror.base_url() +
                            ": manifest: нет подписи (" + kNotFound + ") | " + dead + ": ";
  EXPECT_EQ(refused_all.error().rfind(start, 0), 0u) << refused_all.error();
  // A configuration that is missing altogether is no signature problem.
  unsigned_mirror.set_document("/api/config", std::nullopt);
  s.publisher.serve_manifest(unsigned_mirror, s.manifest);
  auto no_config = connect_content_server(*client, std::vector<std::string>{unsigned_mirror.base_url()}, trust);
  ASSERT_FALSE(no_config.ok());
  EXPECT_EQ(no_config.error(),
            "Нет связи с сервером обновлений. " + unsigned_mirror.base_url() + ": config: " + kNotFound);
}

// A build the launcher downloaded and staged itself but could not put in place
// keeps its signature beside it; the next start installs it with that
// signature, even without the content server. The sweep keeps a signature
// with its staged file and removes one whose file is gone.
TEST(SignedContent, ABuildTheLauncherStagedItselfIsInstalledAtTheNextStart) {
  Scene s;
  SelfUpdateSystem held = s.install.system();
  const auto real_rename = held.rename;
  const fs::path staged = s.install.staged();
  held.rename = [real_rename, staged](const fs::path& from, const fs::path& to) -> Status {
    if (from == staged) return fail("sharing violation");
    return real_rename(from, to);
  };
  const SelfCheckOutcome first = startup_self_check(s.install.settings, held);
  ASSERT_EQ(first.kind, SelfCheckOutcome::Kind::Skipped);
  EXPECT_EQ(first.text, "rename new: sharing violation");
  EXPECT_TRUE(test::HoldsBytes(s.install.target(), s.old_exe));
  EXPECT_TRUE(test::HoldsBytes(staged, s.new_exe));
  EXPECT_EQ(test::read_file(staged_signature_path(staged)), test::read_file(s.build("kestlauncher.exe.minisig")));

  sweep_update_leftovers(s.install.system());
  EXPECT_TRUE(fs::exists(staged_signature_path(staged)));

  // The content server is gone: the staged build needs nothing from it.
  s.install.server().set_health_status(503);
  EXPECT_EQ(startup_self_check(s.install.settings, s.install.system()),
            SelfCheckOutcome::restarted("recovered-from-new"));
  EXPECT_TRUE(test::HoldsBytes(s.install.target(), s.new_exe));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(staged_signature_path(staged)));
  EXPECT_NE(test::read_file(s.install.trust_store()).find("\"kestlauncher.exe\""), std::string::npos);

  // A signature without its staged file is a leftover.
  test::write_file(staged_signature_path(staged), test::read_file(s.build("kestlauncher.exe.minisig")));
  sweep_update_leftovers(s.install.system());
  EXPECT_FALSE(fs::exists(staged_signature_path(staged)));
}

// The Verify files button reads the manifest through the same check.
TEST(SignedContent, VerificationRefusesATamperedManifest) {
  Scene s;
  s.server().set_manifest(manifest_json({{"RustClient.exe", "client v1"}}));  // would call the old file fine
  auto [tx, rx] = make_channel<RunProgress>();
  run_verification_with(
      std::move(tx), s.game, Language::en, [] { return build_content_client("test"); }, {s.server().base_url()},
      s.publisher.trust(s.install.trust_store()));
  RunProgress last;
  while (auto r = rx.recv()) last = *r;
  EXPECT_EQ(last.error, std::optional<std::string>("Данные сервера обновлений не прошли проверку подписи. " +
                                                   s.server().base_url() + ": manifest: " + refused(kChanged)));
}

}  // namespace
}  // namespace kest
