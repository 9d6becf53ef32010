// The minisign formats (Ed25519 signatures with a signed "trusted comment"), as
// the Debian `minisign` tool writes and reads them. The cryptography is
// libsodium's; this module only reads and writes the text around it.
//
// A signature file has four lines:
//   untrusted comment: <anything>
//   base64( "ED" | key id (8) | Ed25519 signature (64) )       prehashed form:
//                                                               signed is BLAKE2b-512 of the document
//   (or "Ed" instead of "ED": the legacy form, the document itself is signed)
//   trusted comment: <text>
//   base64( Ed25519 signature (64) of the signature above followed by <text> )
// A public key is base64( "Ed" | key id (8) | Ed25519 public key (32) ), alone
// or as the second line of a .pub file.
//
// Trusted comments of published documents read
//   timestamp:<unix seconds><TAB>file:<document name>[<TAB>more fields]
// which is exactly what `minisign -S -m <document>` writes by default
// ("timestamp:1700000000\tfile:manifest.json\thashed").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kest::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

// The base64 line alone, or a whole .pub file ("untrusted comment: ..." line,
// then that line). Surrounding white space is ignored. Errors are in English
// (the build and the tools read keys).
Result<PublicKey> parse_public_key(std::string_view text);
// The base64 line of the key.
std::string public_key_line(const PublicKey& key);
// Sixteen upper-case hexadecimal digits, as minisign prints a key id.
std::string key_id_text(const KeyId& id);

struct Signature {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The largest signature file read; minisign's own limits (1 KiB untrusted,
// 8 KiB trusted comment) fit well inside.
inline constexpr std::size_t MAX_SIGNATURE_FILE = 16 * 1024;

// Error: "файл подписи повреждён: {}" with what is wrong.
Result<Signature> parse_signature(std::string_view text);

struct Verified {
  KeyId key_id{};
  std::string trusted_comment;
};

// Parses the signature and checks it, and its trusted comment, with the listed
// key it names. Errors (Russian, for the launcher's records): the parser's,
// "подписано другим ключом {id}", "документ не совпадает с подписью",
// "доверенный комментарий не совпадает с подписью".
Result<Verified> verify(std::string_view document, std::string_view signature_text,
                        const std::vector<PublicKey>& keys);

struct TrustedComment {
  std::uint64_t timestamp = 0;
  std::string file;
};

// Reads "timestamp:" and "file:" from the tab-separated fields; other fields
// are allowed. Errors: "нет времени публикации", "нет имени документа", and
// "поле {} повторяется" or "время публикации не число".
Result<TrustedComment> parse_trusted_comment(std::string_view text);
// "timestamp:{}\tfile:{}\thashed": stock minisign's default for a prehashed signature.
std::string make_trusted_comment(std::uint64_t timestamp, std::string_view file);

// ---- signing (the publishing tool and the tests) ----------------------------

struct SecretKey {
  KeyId id{};
  std::array<std::uint8_t, 64> key{};  // Ed25519 seed followed by the public key
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
};

// Whether the secret key file is protected by a password (scrypt); false also
// for text that is no secret key at all (parse_secret_key says why).
bool secret_key_is_encrypted(std::string_view text);
// A minisign secret key file, unencrypted (minisign -G -W) or encrypted with
// `password`. Errors in English: "not a minisign secret key", "wrong password",
// "unsupported ...".
Result<SecretKey> parse_secret_key(std::string_view text, std::string_view password = {});
// A fresh key pair.
SecretKey generate_secret_key();
// The unencrypted secret key file (as minisign -G -W writes it).
std::string secret_key_file(const SecretKey& key);
PublicKey public_key_of(const SecretKey& key);
// The .pub file: comment line and base64 line.
std::string public_key_file(const PublicKey& key);

// A whole signature file for the document: prehashed unless `legacy`.
std::string sign(std::string_view document, const SecretKey& key, std::string_view trusted_comment,
                 bool legacy = false);

}  // namespace kest::minisign
