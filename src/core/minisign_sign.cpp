// The signing half of the minisign module: secret key files and signatures.
// Only the publishing tool and the tests link it; the launcher verifies only.
#include <sodium.h>

#include <algorithm>

#include "core/minisign.h"
#include "core/minisign_internal.h"

namespace kest::minisign {

namespace {

using detail::decode_base64;
using detail::encode_base64;

// Layout of the decoded secret key: algorithm "Ed", key derivation ("Sc" for
// scrypt, two zero bytes for none), checksum algorithm "B2", scrypt salt,
// opslimit and memlimit (little-endian), then the part that the password
// protects: key id, secret key, BLAKE2b-256 checksum.
constexpr std::size_t kSalt = 6;
constexpr std::size_t kOps = kSalt + 32;
constexpr std::size_t kMem = kOps + 8;
constexpr std::size_t kProtected = kMem + 8;
constexpr std::size_t kKeyId = kProtected;
constexpr std::size_t kSecret = kKeyId + 8;
constexpr std::size_t kCheck = kSecret + 64;
constexpr std::size_t kSecretKeyBytes = kCheck + 32;
using RawSecretKey = std::array<std::uint8_t, kSecretKeyBytes>;

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// BLAKE2b-256 of algorithm, key id and secret key.
std::array<std::uint8_t, 32> checksum(const RawSecretKey& raw) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, raw.data(), 2);
  crypto_generichash_update(&state, raw.data() + kKeyId, 8 + 64);
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// The secret key file's second line, decoded; false when the text is no secret key.
bool decode_secret_key(std::string_view text, RawSecretKey& raw) {
  const auto lines = detail::split_lines(detail::trim_ascii(text));
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return false;
  return decode_base64(detail::trim_ascii(lines[1]), raw.data(), raw.size()) && raw[0] == 'E' && raw[1] == 'd';
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

bool secret_key_is_encrypted(std::string_view text) {
  RawSecretKey raw{};
  const bool encrypted = decode_secret_key(text, raw) && raw[2] == 'S' && raw[3] == 'c';
  sodium_memzero(raw.data(), raw.size());
  return encrypted;
}

Result<SecretKey> parse_secret_key(std::string_view text, std::string_view password) {
  if (!detail::sodium_ready()) return fail("libsodium cannot start");
  RawSecretKey raw{};
  struct Wipe {
    RawSecretKey& r;
    ~Wipe() { sodium_memzero(r.data(), r.size()); }
  } wipe{raw};
  if (!decode_secret_key(text, raw)) return fail("not a minisign secret key");
  if (raw[4] != 'B' || raw[5] != '2') return fail("unsupported checksum algorithm in the secret key");
  const bool encrypted = raw[2] == 'S' && raw[3] == 'c';
  if (!encrypted && (raw[2] != 0 || raw[3] != 0)) return fail("unsupported key derivation in the secret key");

  if (encrypted) {
    std::array<std::uint8_t, kSecretKeyBytes - kProtected> stream{};
    const std::uint64_t ops = load_le64(raw.data() + kOps);
    const std::uint64_t mem = load_le64(raw.data() + kMem);
    // libsodium wants a real pointer even for an empty password.
    const char* password_bytes = password.empty() ? "" : password.data();
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password_bytes, password.size(),
                                           raw.data() + kSalt, ops, static_cast<std::size_t>(mem)) != 0)
      return fail("cannot derive the key from the password (out of memory?)");
    for (std::size_t i = 0; i < stream.size(); ++i) raw[kProtected + i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
    const auto expected = checksum(raw);
    if (!std::equal(expected.begin(), expected.end(), raw.begin() + kCheck)) return fail("wrong password for the secret key");
  } else if (std::any_of(raw.begin() + kCheck, raw.end(), [](std::uint8_t b) { return b != 0; })) {
    // Unencrypted keys of some minisign versions carry the checksum, others zeros.
    const auto expected = checksum(raw);
    if (!std::equal(expected.begin(), expected.end(), raw.begin() + kCheck)) return fail("the secret key is damaged");
  }

  SecretKey key;
  std::copy(raw.begin() + kKeyId, raw.begin() + kKeyId + 8, key.id.begin());
  std::copy(raw.begin() + kSecret, raw.begin() + kSecret + 64, key.key.begin());
  // The public half stored in the secret key must be the one its seed makes.
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.key.data());
  const bool consistent = std::equal(pk.begin(), pk.end(), key.key.begin() + 32);
  sodium_memzero(sk.data(), sk.size());
  if (!consistent) return fail("the secret key is damaged");
  return key;
}

SecretKey generate_secret_key() {
  (void)detail::sodium_ready();
  SecretKey key;
  std::array<std::uint8_t, 32> pk{};
  randombytes_buf(key.id.data(), key.id.size());
  crypto_sign_keypair(pk.data(), key.key.data());
  return key;
}

std::string secret_key_file(const SecretKey& key) {
  RawSecretKey raw{};
  raw[0] = 'E';
  raw[1] = 'd';
  raw[4] = 'B';
  raw[5] = '2';
  std::copy(key.id.begin(), key.id.end(), raw.begin() + kKeyId);
  std::copy(key.key.begin(), key.key.end(), raw.begin() + kSecret);
  const auto sum = checksum(raw);
  std::copy(sum.begin(), sum.end(), raw.begin() + kCheck);
  std::string out = "untrusted comment: minisign encrypted secret key\n" + encode_base64(raw.data(), raw.size()) + "\n";
  sodium_memzero(raw.data(), raw.size());
  return out;
}

PublicKey public_key_of(const SecretKey& key) {
  PublicKey pub;
  pub.id = key.id;
  std::copy(key.key.begin() + 32, key.key.end(), pub.key.begin());
  return pub;
}

std::string public_key_file(const PublicKey& key) {
  return "untrusted comment: minisign public key " + key_id_text(key.id) + "\n" + public_key_line(key) + "\n";
}

std::string sign(std::string_view document, const SecretKey& key, std::string_view trusted_comment, bool legacy) {
  (void)detail::sodium_ready();
  std::array<std::uint8_t, 74> raw{};
  raw[0] = 'E';
  raw[1] = legacy ? 'd' : 'D';
  std::copy(key.id.begin(), key.id.end(), raw.begin() + 2);
  std::uint8_t* signature = raw.data() + 10;
  if (legacy) {
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                         key.key.data());
  } else {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(document.data()),
                       document.size(), nullptr, 0);
    crypto_sign_detached(signature, nullptr, digest.data(), digest.size(), key.key.data());
  }
  std::string signed_comment(signature, signature + 64);
  signed_comment += trusted_comment;
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), key.key.data());
  return "untrusted comment: signature from minisign secret key\n" + encode_base64(raw.data(), raw.size()) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + encode_base64(global.data(), global.size()) +
         "\n";
}

}  // namespace kest::minisign
