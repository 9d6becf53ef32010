/*
 * Parses minisign public keys and signature files and checks documents against them with
 * libsodium. verify is the centre: it parses the signature text, picks the key with the matching
 * id, checks the signature of the document, and then checks the second signature that covers the
 * trusted comment. Only then does it hand out the comment, which parse_trusted_comment can split
 * into a timestamp and a file name; verify itself does not look at those fields. The helpers in
 * detail do the strict base64 and line handling that both parsers rely on.
 */
#include "core/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "common/utf8.h"
#include "core/minisign_internal.h"

namespace kest::minisign {

namespace {

// Both prefixes end in a space, and that space is required: a line with the colon but no space
// after it does not match.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::string damaged(std::string_view what) { return "файл подписи повреждён: " + std::string(what); }

// Printable text as minisign demands of a trusted comment: valid UTF-8, tabs
// allowed, no other control characters.
bool printable(std::string_view text) {
  // The loop has no increment of its own: next_code_point moves i past the character it reads.
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = next_code_point(text, i);
    if (!cp) return false;
    if (*cp == U'\t') continue;
    // Refuses the C0 controls, DEL and the C1 range 0x80 to 0x9f; these are code points, so the
    // UTF-8 continuation bytes of ordinary letters are not affected.
    if (*cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// sodium_init returns 0 on success, 1 when already initialised and -1 on failure, hence the test
// for >= 0. The static runs it once, even with several threads arriving together, and a failure is
// remembered for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Succeeds only if the whole text is base64 and decodes to exactly size bytes. On failure out may
// already be partly written, so callers must not use it.
bool decode_base64(std::string_view text, std::uint8_t* out, std::size_t size) {
  std::size_t written = 0;
  const char* end = nullptr;
  if (text.empty()) return false;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Because an end pointer is passed, libsodium stops at the first foreign character without
  // reporting an error; comparing end with the end of the text is what catches trailing junk. The
  // count catches input that is too short.
  return written == size && end == text.data() + text.size();
}

std::string encode_base64(const std::uint8_t* data, std::size_t size) {
  // The encoded length includes a terminating NUL: 42 bytes need 57 characters here, and 56 remain
  // after the resize.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The views point into text, which must outlive them. There is always at least one line, and a
// final newline adds an empty one: "a\r\nb\n" gives "a", "b" and "". One CR is removed from the
// end of each line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace detail

using detail::decode_base64;
using detail::encode_base64;
using detail::split_lines;

// The outer trim removes the final newline of a .pub file, which would otherwise count as a third
// line.
Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = split_lines(detail::trim_ascii(text));
  std::string_view line;
  if (lines.size() == 1) {
    line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    line = lines[1];
  } else {
    return fail("not a minisign public key (expected the base64 line or a .pub file)");
  }
  line = detail::trim_ascii(line);
  // 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key make 42. public_key_line writes the
  // same layout, so the two must change together.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_base64(line, raw.data(), raw.size())) return fail("not a minisign public key (bad base64 or length)");
  if (raw[0] != 'E' || raw[1] != 'd') return fail("unsupported public key algorithm (not Ed25519)");
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

std::string public_key_line(const PublicKey& key) {
  std::array<std::uint8_t, 42> raw{};
  raw[0] = 'E';
  raw[1] = 'd';
  std::copy(key.id.begin(), key.id.end(), raw.begin() + 2);
  std::copy(key.key.begin(), key.key.end(), raw.begin() + 10);
  return encode_base64(raw.data(), raw.size());
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, so an id of 01 followed by seven zero bytes prints as
  // "0000000000000001". The decrement sits in the condition because an unsigned i cannot go below
  // zero to end the loop.
  for (std::size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 0x0f];
  }
  return out;
}

Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > MAX_SIGNATURE_FILE) return fail(damaged("слишком большой"));
  const auto lines = split_lines(text);
  if (lines.size() < 4) return fail(damaged("меньше четырёх строк"));
  // Empty lines after the fourth are accepted, since the file's final newline produces one.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return fail(damaged("лишние строки"));
  // split_lines has already removed the CR of a CRLF ending, so one found here is extra.
  for (std::size_t i = 0; i < 4; ++i)
    if (lines[i].find('\r') != std::string_view::npos) return fail(damaged("символ CR внутри строки"));
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail(damaged("нет строки untrusted comment"));

  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_base64(lines[1], raw.data(), raw.size())) return fail(damaged("подпись не в base64 или не той длины"));
  Signature sig;
  // "ED" means the signature was made over a hash of the document, "Ed" over the document itself;
  // verify chooses its check by this flag.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail(damaged("неизвестный алгоритм подписи"));
  }
  std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());

  if (!lines[2].starts_with(kTrustedPrefix)) return fail(damaged("нет строки trusted comment"));
  // Copied, because the lines are views into the caller's text and the result may outlive it. The
  // prefix is left out, as it is not part of the signed bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!printable(sig.trusted_comment)) return fail(damaged("непечатные символы в trusted comment"));
  if (!decode_base64(lines[3], sig.global_signature.data(), sig.global_signature.size()))
    return fail(damaged("подпись комментария не в base64 или не той длины"));
  return sig;
}

Result<Verified> verify(std::string_view document, std::string_view signature_text,
                        const std::vector<PublicKey>& keys) {
  auto parsed = parse_signature(signature_text);
  if (!parsed) return fail(parsed.error());
  const Signature& sig = *parsed;
  // The id only selects a key and proves nothing, as it comes from the signature file. If two keys
  // share an id, only the first is tried.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.id == sig.key_id; });
  if (key == keys.end()) return fail("подписано другим ключом " + key_id_text(sig.key_id));
  if (!detail::sodium_ready()) return fail("libsodium не запустился");

  int checked;
  if (sig.prehashed) {
    // The digest is 64 bytes, unkeyed BLAKE2b-512, as minisign uses for prehashed signatures;
    // another length would give a different hash and no signature would match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(document.data()),
                       document.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key->key.data());
  } else {
    checked = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(document.data()),
                                          document.size(), key->key.data());
  }
  if (checked != 0) return fail("документ не совпадает с подписью");

  // The second signature covers the 64 signature bytes followed directly by the comment text. This
  // ties the comment to this one signature, so a comment taken from another signature file fails
  // here.
  std::string signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key->key.data()) != 0)
    return fail("доверенный комментарий не совпадает с подписью");
  return Verified{sig.key_id, sig.trusted_comment};
}

// Fields are separated by tabs and may come in any order; unknown ones such as "hashed" are
// skipped. "timestamp:1700000000\tfile:a.json\thashed" gives 1700000000 and "a.json". Repeated
// fields are refused, so the result never depends on which copy was read.
Result<TrustedComment> parse_trusted_comment(std::string_view text) {
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> file;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\t', start);
    const std::string_view field =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (field.starts_with("timestamp:")) {
      if (timestamp) return fail("поле timestamp повторяется");
      const std::string_view digits = field.substr(10);
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars reports a value beyond 64 bits through ec and stops early at a stray character,
      // so "12x" fails the ptr test.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("время публикации не число");
      timestamp = value;
    } else if (field.starts_with("file:")) {
      if (file) return fail("поле file повторяется");
      file = std::string(field.substr(5));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!timestamp) return fail("нет времени публикации");
  // "file:" with nothing after it counts as a missing name.
  if (!file || file->empty()) return fail("нет имени документа");
  return TrustedComment{*timestamp, std::move(*file)};
}

// Writes the form parse_trusted_comment reads. The file name must hold no tab, since the parser
// would end the field there.
std::string make_trusted_comment(std::uint64_t timestamp, std::string_view file) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file) + "\thashed";
}

}  // namespace kest::minisign
