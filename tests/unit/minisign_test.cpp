// The minisign formats: signatures made by the stock tool verify here, ours
// verify here (both forms), and every way a signature file, a public key, a
// secret key or a trusted comment can be wrong is refused with its reason.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>

#include "core/minisign.h"

namespace kest {
namespace {

using minisign::PublicKey;

// Made once by the Debian minisign 0.11 tool (minisign -G -W, then -S and
// -S -l); the secret key was thrown away.
constexpr const char* kToolPublicKeyFile =
    "untrusted comment: minisign public key 1A8EEDD0CEC9BC52\n"
    "RWRSvMnO0O2OGsMBocfVvS2G3Cqa7lR7DFhTAn3HDF8m8vhNFeo0iem0\n";
// Both tool signatures below cover these exact bytes, the line feed included. Their secret key is
// gone, so a change to this text needs a new key and new signatures for all these constants.
constexpr const char* kToolDocument = "hello kest\n";
// The four lines are an untrusted comment, the signature with its algorithm and key id, the
// trusted comment, and a second signature over the first signature plus the trusted comment. In
// this form Ed25519 signs the BLAKE2b hash of the document.
constexpr const char* kToolPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RURSvMnO0O2OGoKEpcetTdML2Y5UtVu8oWyxmN2c6k0+ku1qJB1I8FPAUvaSAHbIZZdNaNwgpu/9oX2FiQJ8HkRt/4HJjcVHVwc=\n"
    "trusted comment: timestamp:1700000000\tfile:manifest.json\thashed\n"
    "nXp2jHJdFh7U+lebFB1GuiTOSw9qsDD1BtaQ53EVEeWB53Ij/b7XVw4OZOiMH5yCHt/TEd+dEPjtltHbXzrtDQ==\n";
// The legacy form: Ed25519 signs the document itself, not a hash of it. The fields of a trusted
// comment are separated by tabs, so the \t must stay a tab.
constexpr const char* kToolLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRSvMnO0O2OGvir0JKg8WBZeQdQDWqJHudlaiuMlogR405/qsoOeRlCf1a5OWCuI5IfErTipCo0qtAq4yqMcSTsBf8V8CiyfQU=\n"
    "trusted comment: timestamp:1700000001\tfile:doc\n"
    "BFbdFSdiEII4I2RmcfLBn0PW9HtCU9dxHOnNvGHTjzbYECwCwXJFVYkHsa65i3+uvE1isDVEjh1j0t2PGOuUAQ==\n";

// EXPECT is used because ASSERT needs a function that returns void. If parsing fails, the test is
// already marked failed and goes on with an empty key instead of dereferencing an error.
PublicKey tool_key() {
  auto key = minisign::parse_public_key(kToolPublicKeyFile);
  EXPECT_TRUE(key.ok()) << key.error();
  return key.ok() ? *key : PublicKey{};
}

// Keeps what stands before each line feed and drops text after the last one, so "a\nb" gives just
// "a". For text that ends in a line feed, joined() restores it exactly, which the tests rely on
// when they edit a single line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, SignaturesOfTheStockToolVerify) {
  const PublicKey key = tool_key();
  EXPECT_EQ(minisign::key_id_text(key.id), "1A8EEDD0CEC9BC52");
  // The key list may hold several keys; verify picks by the id stored in the signature and hands
  // that id back with the trusted comment.
  auto prehashed = minisign::verify(kToolDocument, kToolPrehashed, {key});
  ASSERT_TRUE(prehashed.ok()) << prehashed.error();
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1700000000\tfile:manifest.json\thashed");
  EXPECT_EQ(prehashed->key_id, key.id);
  auto legacy = minisign::verify(kToolDocument, kToolLegacy, {key});
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(legacy->trusted_comment, "timestamp:1700000001\tfile:doc");

  auto sig = minisign::parse_signature(kToolPrehashed);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(sig->prehashed);
  // The result is dereferenced without a check because verify has already accepted the same text
  // above.
  EXPECT_FALSE(minisign::parse_signature(kToolLegacy)->prehashed);

  // Windows line endings, as a file edited on Windows has them, change nothing.
  std::string crlf;
  // lines_of has removed the line feeds, so each line gets exactly one CR before its new LF.
  for (const auto& l : lines_of(kToolPrehashed)) crlf += l + "\r\n";
  EXPECT_TRUE(minisign::verify(kToolDocument, crlf, {key}).ok());
  // Without the last line feed too.
  std::string bare = kToolPrehashed;
  // The last line is still whole, so the parser must count a fourth line that has no line feed
  // behind it.
  bare.pop_back();
  EXPECT_TRUE(minisign::verify(kToolDocument, bare, {key}).ok());
}

TEST(Minisign, OwnSignaturesVerifyInBothForms) {
  const minisign::SecretKey secret = minisign::generate_secret_key();
  const PublicKey key = minisign::public_key_of(secret);
  const std::string document(200000, 'k');
  for (bool legacy : {false, true}) {
    // make_trusted_comment is not told which form is used, so its text ends in "hashed" in both
    // rounds, and the expectation below is the same for legacy.
    const std::string comment = minisign::make_trusted_comment(1700000123, "config.json");
    const std::string sig = minisign::sign(document, secret, comment, legacy);
    auto parsed = minisign::parse_signature(sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    // The right key stands second, so a first entry that does not fit must not end the search.
    auto verified = minisign::verify(document, sig, {PublicKey{}, key});
    ASSERT_TRUE(verified.ok()) << verified.error();
    EXPECT_EQ(verified->trusted_comment, "timestamp:1700000123\tfile:config.json\thashed");
    EXPECT_EQ(verified->key_id, secret.id);
  }
  // An empty document can be signed too.
  EXPECT_TRUE(minisign::verify("", minisign::sign("", secret, "timestamp:1\tfile:x"), {key}).ok());
}

TEST(Minisign, ForgeriesAreRefusedWithTheirReason) {
  const PublicKey key = tool_key();
  const auto lines = lines_of(kToolPrehashed);

  // The document changed by one byte.
  auto changed = minisign::verify("hello kesT\n", kToolPrehashed, {key});
  // The key id still matches, so the refusal has to come from the signature check and must name
  // the document, not the key.
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "документ не совпадает с подписью");

  // The trusted comment rewritten (a newer time, another name).
  for (const char* comment : {"timestamp:1800000000\tfile:manifest.json\thashed", "timestamp:1700000000\tfile:config.json\thashed"}) {
    auto edited = lines;
    edited[2] = std::string("trusted comment: ") + comment;
    auto r = minisign::verify(kToolDocument, joined(edited), {key});
    ASSERT_FALSE(r.ok()) << comment;
    EXPECT_EQ(r.error(), "доверенный комментарий не совпадает с подписью");
  }

  // A key that is not listed.
  const PublicKey other = minisign::public_key_of(minisign::generate_secret_key());
  auto unknown = minisign::verify(kToolDocument, kToolPrehashed, {other});
  ASSERT_FALSE(unknown.ok());
  // The id in the message is that of the signer, read from the signature file, not that of the key
  // on the list.
  EXPECT_EQ(unknown.error(), "подписано другим ключом 1A8EEDD0CEC9BC52");
  // With an empty key list nothing may verify, even a genuine signature.
  EXPECT_FALSE(minisign::verify(kToolDocument, kToolPrehashed, {}).ok());

  // Another key that claims the listed key's id.
  PublicKey impostor = other;
  // The id just selects a key and proves nothing. With the id copied, the lookup succeeds and the
  // Ed25519 check must refuse, hence the error about the document and not about an unknown key.
  impostor.id = key.id;
  auto forged = minisign::verify(kToolDocument, kToolPrehashed, {impostor});
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error(), "документ не совпадает с подписью");

  // A prehashed signature relabelled as legacy (and the other way round) no longer matches.
  const minisign::SecretKey secret = minisign::generate_secret_key();
  // Signs "doc" in one form, changes the algorithm mark inside the base64 line and verifies the
  // result. The key id and the signature bytes stay as they were, so nothing but the way the
  // document is checked differs.
  auto relabel = [&](bool legacy, char to) {
    auto l = lines_of(minisign::sign("doc", secret, "timestamp:1\tfile:d", legacy));
    // The decoded signature line has 2 bytes of algorithm, 8 of key id and 64 of signature: 74 in
    // all.
    std::array<std::uint8_t, 74> raw{};
    std::size_t n = 0;
    EXPECT_EQ(sodium_base642bin(raw.data(), raw.size(), l[1].data(), l[1].size(), nullptr, &n, nullptr,
                                sodium_base64_VARIANT_ORIGINAL), 0);
    // Both marks begin with 'E'; the second letter tells the forms apart, "ED" for prehashed and
    // "Ed" for legacy.
    raw[1] = static_cast<std::uint8_t>(to);
    // The length macro counts the terminating NUL: 74 bytes give 100 characters, so the buffer is
    // 101 long. The pop_back below removes the NUL, which would otherwise end up inside the line.
    std::string b64(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    l[1] = b64;
    return minisign::verify("doc", joined(l), {minisign::public_key_of(secret)});
  };
  EXPECT_EQ(relabel(false, 'd').error(), "документ не совпадает с подписью");
  EXPECT_EQ(relabel(true, 'D').error(), "документ не совпадает с подписью");
}

TEST(Minisign, DamagedSignatureFilesAreRefused) {
  const auto good = lines_of(kToolPrehashed);
  // Works on a copy, so each case differs from the genuine file in one line. The index counts from
  // 0: comment, signature, trusted comment, second signature.
  auto with = [&](std::size_t index, const std::string& line) {
    auto l = good;
    l[index] = line;
    return joined(l);
  };
  struct Case {
    const char* name;
    std::string text;
    // Holds just the end of the message; the loop puts the common prefix in front.
    const char* reason;
  };
  // Several rows depend on the order of the checks. The HTML page has four lines, so it passes the
  // line count and fails on its first line. The oversized file has extra lines too, yet must be
  // reported as too large. Cutting the signature to 96 characters leaves valid base64 of 72 bytes,
  // two short of 74, so the length has to be checked after decoding.
  const std::vector<Case> cases = {
      {"empty", "", "меньше четырёх строк"},
      {"garbage", "\x7f\x45LF\x02\x01\x01 binary garbage \xff\xfe", "меньше четырёх строк"},
      {"garbage lines", "a\nb\nc\nd\n", "нет строки untrusted comment"},
      {"html error page", "<html>\n<body>404</body>\n</html>\n\n", "нет строки untrusted comment"},
      {"cut after two lines", good[0] + "\n" + good[1] + "\n", "меньше четырёх строк"},
      {"cut inside the last line", std::string(kToolPrehashed).substr(0, std::string(kToolPrehashed).size() - 20),
       "подпись комментария не в base64 или не той длины"},
      {"no untrusted comment", with(0, "comment: x"), "нет строки untrusted comment"},
      {"signature not base64", with(1, "!!!!"), "подпись не в base64 или не той длины"},
      {"signature too short", with(1, good[1].substr(0, 96)), "подпись не в base64 или не той длины"},
      {"public key instead of signature", with(1, "RWRSvMnO0O2OGsMBocfVvS2G3Cqa7lR7DFhTAn3HDF8m8vhNFeo0iem0"),
       "подпись не в base64 или не той длины"},
      {"unknown algorithm",
       with(1, "WFhSvMnO0O2OGoKEpcetTdML2Y5UtVu8oWyxmN2c6k0+ku1qJB1I8FPAUvaSAHbIZZdNaNwgpu/9oX2FiQJ8HkRt/4HJjcVHVwc="),
       "неизвестный алгоритм подписи"},
      {"no trusted comment", with(2, "timestamp:1700000000"), "нет строки trusted comment"},
      {"control character in the comment", with(2, "trusted comment: a\x01z"), "непечатные символы в trusted comment"},
      {"invalid UTF-8 in the comment", with(2, "trusted comment: \xc3\x28"), "непечатные символы в trusted comment"},
      {"carriage return inside a line", with(2, "trusted comment: a\rb"), "символ CR внутри строки"},
      {"global signature missing", with(3, ""), "подпись комментария не в base64 или не той длины"},
      {"more lines", std::string(kToolPrehashed) + "extra\n", "лишние строки"},
      {"too large", std::string(kToolPrehashed) + std::string(minisign::MAX_SIGNATURE_FILE, '\n'), "слишком большой"},
  };
  for (const Case& c : cases) {
    auto r = minisign::parse_signature(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), std::string("файл подписи повреждён: ") + c.reason) << c.name;
    // Document and key are the right ones here, so the file alone can be at fault. verify must
    // pass on the parser's message unchanged.
    auto v = minisign::verify(kToolDocument, c.text, {tool_key()});
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error(), r.error()) << c.name;
  }
}

TEST(Minisign, PublicKeys) {
  const PublicKey key = tool_key();
  const std::string line = "RWRSvMnO0O2OGsMBocfVvS2G3Cqa7lR7DFhTAn3HDF8m8vhNFeo0iem0";
  EXPECT_EQ(minisign::public_key_line(key), line);
  // All of these are the same key: the bare line, the line with blanks or line ends around it, and
  // a whole .pub file with CRLF. Every element has to be a std::string, or the type of the braced
  // list cannot be deduced.
  for (const std::string& text : {line, line + "\n", "  " + line + "  \r\n",
                                   std::string("untrusted comment: minisign public key 1A8EEDD0CEC9BC52\r\n") + line + "\r\n"}) {
    auto parsed = minisign::parse_public_key(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, key);
  }
  const minisign::SecretKey secret = minisign::generate_secret_key();
  // A fresh key goes through the writer and back, which shows that the generated .pub text is
  // accepted by our own parser.
  auto round = minisign::parse_public_key(minisign::public_key_file(minisign::public_key_of(secret)));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, minisign::public_key_of(secret));

  struct Case {
    std::string text;
    const char* error;
  };
  // The good line has 56 characters for 42 bytes. 55 characters are not whole base64 groups, while
  // 60 decode properly but give 45 bytes. The row starting with S has the right length and differs
  // in the algorithm, so it gets its own message.
  const std::vector<Case> bad = {
      {"", "not a minisign public key (bad base64 or length)"},
      {line.substr(0, 55), "not a minisign public key (bad base64 or length)"},
      {line + "AAAA", "not a minisign public key (bad base64 or length)"},
      {"SWRSvMnO0O2OGsMBocfVvS2G3Cqa7lR7DFhTAn3HDF8m8vhNFeo0iem0", "unsupported public key algorithm (not Ed25519)"},
      {"a\nb\nc", "not a minisign public key (expected the base64 line or a .pub file)"},
      {"comment\n" + line, "not a minisign public key (expected the base64 line or a .pub file)"},
  };
  for (const Case& c : bad) {
    auto r = minisign::parse_public_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Minisign, TrustedComments) {
  struct Case {
    const char* text;
    std::uint64_t timestamp;
    const char* file;
    const char* error;  // nullptr: valid
  };
  // The largest 64-bit value is accepted and one more is refused instead of wrapping to 0. Fields
  // may come in any order, and unknown ones such as build:42 are skipped. In "timestamp:1
  // file:manifest.json" a space stands where a tab should, so the whole rest is taken as the time
  // and is not a number. When both fields are missing, the time is reported.
  const std::vector<Case> cases = {
      {"timestamp:1700000000\tfile:manifest.json\thashed", 1700000000, "manifest.json", nullptr},
      {"timestamp:1700000000\tfile:manifest.json", 1700000000, "manifest.json", nullptr},
      {"file:kest launcher.exe\tbuild:42\ttimestamp:0", 0, "kest launcher.exe", nullptr},
      {"timestamp:18446744073709551615\tfile:x", 18446744073709551615ull, "x", nullptr},
      {"timestamp:18446744073709551616\tfile:x", 0, "", "время публикации не число"},
      {"timestamp:-5\tfile:x", 0, "", "время публикации не число"},
      {"timestamp:+5\tfile:x", 0, "", "время публикации не число"},
      {"timestamp:12ab\tfile:x", 0, "", "время публикации не число"},
      {"timestamp:\tfile:x", 0, "", "время публикации не число"},
      {"file:manifest.json", 0, "", "нет времени публикации"},
      {"timestamp:1 file:manifest.json", 0, "", "время публикации не число"},
      {"timestamp:1", 0, "", "нет имени документа"},
      {"timestamp:1\tfile:", 0, "", "нет имени документа"},
      {"timestamp:1\ttimestamp:2\tfile:x", 0, "", "поле timestamp повторяется"},
      {"timestamp:1\tfile:x\tfile:y", 0, "", "поле file повторяется"},
      {"", 0, "", "нет времени публикации"},
  };
  for (const Case& c : cases) {
    auto r = minisign::parse_trusted_comment(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->timestamp, c.timestamp) << c.text;
      EXPECT_EQ(r->file, c.file) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // This is the text of the first row above, so what the writer makes is known to be readable by
  // the parser.
  EXPECT_EQ(minisign::make_trusted_comment(1700000000, "manifest.json"), "timestamp:1700000000\tfile:manifest.json\thashed");
}

// An encrypted secret key as minisign writes it, made here with the cheapest
// scrypt parameters so that the test stays fast.
std::string encrypted_key_file(const minisign::SecretKey& key, const std::string& password) {
  // The layout is three 2-byte marks, the salt at 6, the two scrypt limits at 38 and 46, the key
  // id at 54, the secret key at 62 and the checksum at 126, which ends at 158.
  std::array<std::uint8_t, 158> raw{};
  raw[0] = 'E', raw[1] = 'd', raw[2] = 'S', raw[3] = 'c', raw[4] = 'B', raw[5] = '2';
  randombytes_buf(raw.data() + 6, 32);
  const std::uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
  const std::uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
  // Both limits are stored with the lowest byte first, whatever the byte order of the host: 32768
  // becomes 0, 128 and six zeros.
  for (int i = 0; i < 8; ++i) {
    raw[38 + i] = static_cast<std::uint8_t>(ops >> (8 * i));
    raw[46 + i] = static_cast<std::uint8_t>(mem >> (8 * i));
  }
  std::copy(key.id.begin(), key.id.end(), raw.begin() + 54);
  std::copy(key.key.begin(), key.key.end(), raw.begin() + 62);
  // The checksum covers the algorithm mark and the 72 bytes of id and key in plain form, so it
  // must be computed before they are encrypted below.
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, raw.data(), 2);
  crypto_generichash_update(&st, raw.data() + 54, 72);
  crypto_generichash_final(&st, raw.data() + 126, 32);
  std::array<std::uint8_t, 104> stream{};
  // The limits must equal those stored in the file, because the reader derives its stream from the
  // stored ones. A nonzero result means that scrypt could not run, for instance for lack of
  // memory.
  EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                               raw.data() + 6, ops, mem),
            0);
  // Covers id, key and checksum, 8 + 64 + 32 = 104 bytes. XOR undoes itself, so the reader applies
  // the same stream again; a wrong password then shows as a checksum that does not fit.
  for (std::size_t i = 0; i < stream.size(); ++i) raw[54 + i] ^= stream[i];
  std::string b64(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  return "untrusted comment: minisign encrypted secret key\n" + b64 + "\n";
}

TEST(Minisign, SecretKeys) {
  const minisign::SecretKey key = minisign::generate_secret_key();
  const std::string plain = minisign::secret_key_file(key);
  EXPECT_FALSE(minisign::secret_key_is_encrypted(plain));
  auto parsed = minisign::parse_secret_key(plain);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->id, key.id);
  EXPECT_EQ(parsed->key, key.key);

  // The password goes into scrypt as bytes, so the Cyrillic letters count as their UTF-8 form and
  // both sides must use the same encoding.
  const std::string locked = encrypted_key_file(key, "пароль 123");
  EXPECT_TRUE(minisign::secret_key_is_encrypted(locked));
  auto unlocked = minisign::parse_secret_key(locked, "пароль 123");
  ASSERT_TRUE(unlocked.ok()) << unlocked.error();
  EXPECT_EQ(unlocked->key, key.key);
  // What it signs verifies with the public key.
  const std::string sig = minisign::sign("text", *unlocked, "timestamp:5\tfile:t");
  // This covers the unlocked id as well: a wrong one would go into the signature and match no key
  // on the list.
  EXPECT_TRUE(minisign::verify("text", sig, {minisign::public_key_of(key)}).ok());

  auto wrong = minisign::parse_secret_key(locked, "пароль 124");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "wrong password for the secret key");
  // Without a password an encrypted file must fail, not yield a key made of encrypted bytes.
  EXPECT_FALSE(minisign::parse_secret_key(locked).ok());

  // A public key, a signature and a damaged key are no secret keys.
  const auto lines = lines_of(plain);
  std::string flipped = lines[1];
  // Character 100 holds the top bits of byte 100 * 6 / 8 = 75, and the key fills bytes 62 to 125.
  // Choosing between A and B makes sure that the character really changes.
  flipped[100] = flipped[100] == 'A' ? 'B' : 'A';  // inside the secret key itself
  struct Case {
    std::string text;
    const char* error;
  };
  // The last row keeps the right length and marks, so it gets past the format checks and has to be
  // caught by its contents.
  const std::vector<Case> bad = {
      {kToolPublicKeyFile, "not a minisign secret key"},
      {kToolPrehashed, "not a minisign secret key"},
      {"", "not a minisign secret key"},
      {lines[0] + "\n" + flipped + "\n", "the secret key is damaged"},
  };
  for (const Case& c : bad) {
    auto r = minisign::parse_secret_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kest
