// The publisher's trust: document names in trusted comments, the rollback
// memory (refusals, key rotation, what is written and when), and the keys the
// deployment profile builds in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/publisher_trust.h"
#include "deploy_config.h"
#include "platform/paths.h"
#include "support/test_publisher.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestPublisher;

// The first test spells this number out inside its trusted comments, and the last one inside its
// time table, so a change here has to be made there too.
constexpr std::uint64_t T0 = 1'700'000'000;

// Gives one member without the outer braces, so callers can join several with a comma: ("a", 5,
// "K") gives "a": {"timestamp": 5, "key": "K"}. Nothing is escaped, so a name or key holding a
// quote or backslash would break the JSON.
std::string store_entry(const std::string& name, std::uint64_t timestamp, const std::string& key) {
  return "\"" + name + "\": {\"timestamp\": " + std::to_string(timestamp) + ", \"key\": \"" + key + "\"}";
}

// Every row is signed with the trusted key, so the text of the trusted comment alone decides the
// outcome. The name has to match exactly: another letter case, a missing extension and a longer
// name are each refused, and the error quotes the name found.
TEST(PublisherTrust, TheSignatureMustNameTheDocument) {
  const TestPublisher pub;
  const PublisherTrust trust = pub.trust();
  const std::string doc = "{\"a\":\"0\"}";
  struct Case {
    std::string comment;
    const char* error;  // nullptr: accepted
  };
  // The "hashed" field may be present or absent. The last row lacks both time and name and expects
  // the complaint about the time, which fixes the order in which the two are reported.
  const std::vector<Case> cases = {
      {"timestamp:1700000000\tfile:manifest.json\thashed", nullptr},
      {"timestamp:1700000000\tfile:manifest.json", nullptr},
      {"timestamp:1700000000\tfile:config.json\thashed", "подпись относится к config.json"},
      {"timestamp:1700000000\tfile:Manifest.json", "подпись относится к Manifest.json"},
      {"timestamp:1700000000\tfile:manifest", "подпись относится к manifest"},
      {"timestamp:1700000000\tfile:manifest.json.minisig", "подпись относится к manifest.json.minisig"},
      {"file:manifest.json", "доверенный комментарий: нет времени публикации"},
      {"timestamp:1700000000", "доверенный комментарий: нет имени документа"},
      {"signed by hand", "доверенный комментарий: нет времени публикации"},
  };
  for (const Case& c : cases) {
    const std::string sig = minisign::sign(doc, pub.key(), c.comment);
    auto r = check_signed_document(trust, MANIFEST_DOCUMENT, doc, sig);
    // The ASSERTs in both branches leave the test on a mismatch, so a refused result is never
    // dereferenced below.
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.comment << ": " << r.error();
      EXPECT_EQ(r->name, "manifest.json");
      EXPECT_EQ(r->timestamp, T0);
      EXPECT_EQ(r->key_id, pub.key().id);
    } else {
      ASSERT_FALSE(r.ok()) << c.comment;
      EXPECT_EQ(r.error(), std::string("подпись не прошла проверку (") + c.error + ")") << c.comment;
    }
  }
  // The verifier's own reasons come through the same way.
  auto other = check_signed_document(trust, MANIFEST_DOCUMENT, doc, TestPublisher().signature(doc, "manifest.json"));
  ASSERT_FALSE(other.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows in
  // the message is left open.
  EXPECT_EQ(other.error().rfind("подпись не прошла проверку (подписано другим ключом ", 0), 0u) << other.error();
}

// An older time is refused only while the key stored beside the remembered time is still among the
// trusted ones. Which trusted key signed the older document makes no difference.
TEST(PublisherTrust, RollbackIsRefusedUnlessTheRememberedKeyWasReplaced) {
  const TestPublisher current, next, retired;
  PublisherTrust trust = current.trust();
  // The retired publisher's key is deliberately not added: its row depends on that key being
  // unknown to the profile.
  trust.keys.push_back(next.public_key());  // two keys, as while rotating
  struct Case {
    const char* name;
    std::string store;              // trust.json before the check ("" = none)
    const TestPublisher* signer;
    // The rows using 5 lie far below T0, so accepting them shows that the stored text was ignored
    // and not compared.
    std::uint64_t timestamp;
    bool accepted;
  };
  // The limit is inclusive: with T0 remembered, T0 passes and T0 - 1 does not. In the retired
  // key's row the document is 1000000 seconds older than the memory and still passes.
  const std::vector<Case> cases = {
      {"fresh install accepts any time", "", &current, 5, true},
      {"damaged memory remembers nothing", "{ not json", &current, 5, true},
      {"newer than remembered", "{" + store_entry("manifest.json", T0, current.key_id()) + "}", &current, T0 + 1, true},
      {"same publication again", "{" + store_entry("manifest.json", T0, current.key_id()) + "}", &current, T0, true},
      {"older by one second", "{" + store_entry("manifest.json", T0, current.key_id()) + "}", &current, T0 - 1, false},
      {"older, signed by the other profile key", "{" + store_entry("manifest.json", T0, current.key_id()) + "}", &next,
       T0 - 1, false},
      {"older, but the remembered key is no longer trusted",
       "{" + store_entry("manifest.json", T0 + 1000000, retired.key_id()) + "}", &current, T0, true},
      {"another document's time does not count", "{" + store_entry("config.json", T0, current.key_id()) + "}",
       &current, T0 - 1, true},
      {"entry of the wrong shape is ignored", "{\"manifest.json\": {\"timestamp\": \"x\", \"key\": \"" +
                                                  current.key_id() + "\"}}",
       &current, 5, true},
  };
  // A new folder for each row keeps one row's trust.json from reaching the next, while the trust
  // object itself is shared and only its store is changed.
  for (const Case& c : cases) {
    TempDir dir;
    trust.store = dir.path() / "trust.json";
    if (!c.store.empty()) test::write_file(*trust.store, c.store);
    const std::string doc = "{}";
    auto r = check_signed_document(trust, MANIFEST_DOCUMENT, doc, c.signer->signature(doc, "manifest.json", c.timestamp));
    EXPECT_EQ(r.ok(), c.accepted) << c.name << ": " << (r.ok() ? "accepted" : r.error());
    // Both refused rows remember T0, so the message can be checked against T0 directly. A refused
    // row with another remembered time would need a field for it.
    if (!c.accepted && !r.ok()) {
      EXPECT_EQ(r.error(), "подпись не прошла проверку (rollback: публикация от " + publication_time_text(c.timestamp) +
                               " старше уже принятой от " + publication_time_text(T0) + ")")
          << c.name;
    }
    // A check alone never writes the memory.
    if (c.store.empty()) {
      EXPECT_FALSE(fs::exists(*trust.store)) << c.name;
    }
  }
}

// The steps build on one file: some start from what the previous call left, others overwrite it
// first, so their order matters.
TEST(PublisherTrust, RememberOnlyRaisesTimesAndWritesOnlyOnChange) {
  const TestPublisher pub, retired;
  TempDir dir;
  PublisherTrust trust = pub.trust(dir.path() / "trust.json");
  // A reference into the optional held by trust; giving trust another store would change what the
  // later steps read and write.
  const fs::path& store = *trust.store;
  auto accepted = [&](const char* name, std::uint64_t ts) { return AcceptedDocument{name, ts, pub.key().id}; };

  EXPECT_TRUE(remember_accepted(trust, {accepted("manifest.json", T0), accepted("config.json", T0)}).ok());
  auto doc = nlohmann::json::parse(test::read_file(store));
  EXPECT_EQ(doc["manifest.json"]["timestamp"], T0);
  EXPECT_EQ(doc["manifest.json"]["key"], pub.key_id());
  EXPECT_EQ(doc["config.json"]["timestamp"], T0);

  // Another launcher process remembered a newer manifest meanwhile, in its own
  // layout: an older acceptance here neither lowers it nor rewrites the file.
  const std::string parallel = "{" + store_entry("manifest.json", T0 + 50, pub.key_id()) + ",\n  " +
                               store_entry("config.json", T0, pub.key_id()) + "}";
  test::write_file(store, parallel);
  EXPECT_TRUE(remember_accepted(trust, {accepted("manifest.json", T0 + 10), accepted("config.json", T0)}).ok());
  // Compared as bytes, since a rewrite with equal values would pass a comparison of parsed JSON.
  // T0 + 10 is below the stored T0 + 50, and config.json's T0 is equal, so neither counts as a
  // change.
  EXPECT_EQ(test::read_file(store), parallel);

  // A newer one is written, keeping the other entries.
  EXPECT_TRUE(remember_accepted(trust, {accepted("kestlauncher.exe", T0 + 60)}).ok());
  doc = nlohmann::json::parse(test::read_file(store));
  // T0 + 50 was never accepted through this trust, it came from the file alone. Finding it here
  // shows that the call merges into what is on disk at that moment.
  EXPECT_EQ(doc["manifest.json"]["timestamp"], T0 + 50);
  EXPECT_EQ(doc["kestlauncher.exe"]["timestamp"], T0 + 60);

  // An entry signed by a key the profile no longer holds is replaced, even by an older time.
  test::write_file(store, "{" + store_entry("manifest.json", T0 + 999, retired.key_id()) + "}");
  EXPECT_TRUE(remember_accepted(trust, {accepted("manifest.json", T0)}).ok());
  doc = nlohmann::json::parse(test::read_file(store));
  EXPECT_EQ(doc["manifest.json"]["timestamp"], T0);
  // The key is replaced together with the time; with the retired key left in place, the entry
  // would go on refusing nothing.
  EXPECT_EQ(doc["manifest.json"]["key"], pub.key_id());

  // A damaged memory is written anew.
  test::write_file(store, "\xff garbage");
  EXPECT_TRUE(remember_accepted(trust, {accepted("config.json", 7)}).ok());
  doc = nlohmann::json::parse(test::read_file(store));
  // A single entry: nothing from the earlier steps is carried over into the new file.
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["config.json"]["timestamp"], 7u);
}

// A memory that cannot be written stops no check, and is reported.
TEST(PublisherTrust, AMemoryThatCannotBeWrittenNeverStopsAnything) {
  const TestPublisher pub;
  TempDir dir;
  // The store's folder is a file: nothing can be read or written there.
  test::write_file(dir.path() / "blocked", "x");
  const PublisherTrust trust = pub.trust(dir.path() / "blocked" / "trust.json");
  const std::string doc = "{}";
  // The second round shows that a failed write does not affect the next check.
  for (int i = 0; i < 2; ++i) {
    auto r = check_signed_document(trust, CONFIG_DOCUMENT, doc, pub.signature(doc, "config.json"));
    ASSERT_TRUE(r.ok()) << r.error();
    auto remembered = remember_accepted(trust, {*r});
    ASSERT_FALSE(remembered.ok());
    EXPECT_TRUE(remembered.error().starts_with("Не удалось сохранить принятые публикации (" +
                                               path_utf8(dir.path() / "blocked" / "trust.json") + "): "))
        << remembered.error();
  }
  // The file standing in the way is not replaced by a folder to make room for the store.
  EXPECT_EQ(test::read_file(dir.path() / "blocked"), "x");
}

// Whether signatures are required follows from key lines being given, not from how many of them
// can be read. With one unreadable line the key list is empty and even a properly signed document
// is refused, instead of unsigned ones being let through.
TEST(PublisherTrust, ADamagedKeyStillRequiresSignatures) {
  const TestPublisher pub;
  const std::string line = minisign::public_key_line(pub.public_key());
  const PublisherTrust damaged = PublisherTrust::from_key_lines({"RWQnot-a-key"}, std::nullopt);
  EXPECT_TRUE(damaged.required);
  EXPECT_TRUE(damaged.keys.empty());
  const std::string doc = "{}";
  EXPECT_FALSE(check_signed_document(damaged, CONFIG_DOCUMENT, doc, pub.signature(doc, "config.json")).ok());

  // An unreadable line is skipped without spoiling the readable one after it.
  const PublisherTrust good = PublisherTrust::from_key_lines({"RWQnot-a-key", line}, std::nullopt);
  EXPECT_TRUE(good.required);
  ASSERT_EQ(good.keys.size(), 1u);
  EXPECT_TRUE(check_signed_document(good, CONFIG_DOCUMENT, doc, pub.signature(doc, "config.json")).ok());

  EXPECT_FALSE(PublisherTrust::from_key_lines({}, std::nullopt).required);
}

TEST(PublisherTrust, TheProfileKeysAreBuiltIn) {
  TempDir dir;
  // Has to be set before the trust is built, because the store's path is derived from it; it also
  // keeps the test away from the user's real folder.
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(dir.path()));
  const PublisherTrust trust = default_publisher_trust();
  // Holds for a profile with keys and for one without, so the test needs no change when the
  // profile does.
  EXPECT_EQ(trust.required, !deploy::PUBLISHER_KEYS.empty());
  // Every key of the profile is usable: the build checked their form, this
  // checks they are keys.
  EXPECT_EQ(trust.keys.size(), deploy::PUBLISHER_KEYS.size());
  // Turning each key back into its line checks both its content and that the profile's order is
  // kept.
  for (std::size_t i = 0; i < trust.keys.size(); ++i)
    EXPECT_EQ(minisign::public_key_line(trust.keys[i]), deploy::PUBLISHER_KEYS[i]);
  if (trust.required) {
    ASSERT_TRUE(trust.store);
    EXPECT_EQ(*trust.store, dir.path() / "KestLauncher" / "trust.json");
  }
}

TEST(PublisherTrust, PublicationTimes) {
  EXPECT_EQ(publication_time_text(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(publication_time_text(1700000000), "2023-11-14 22:13:20 UTC");
  // The last second with a four-digit year; one second later the plain number is given instead of
  // a date.
  EXPECT_EQ(publication_time_text(253402300799), "9999-12-31 23:59:59 UTC");
  EXPECT_EQ(publication_time_text(253402300800), "253402300800");
}

}  // namespace
}  // namespace kest
