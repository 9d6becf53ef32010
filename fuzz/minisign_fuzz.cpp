// Arbitrary bytes into the minisign readers: a signature file (and its check
// against a fixed key), a trusted comment and a public key. Whatever is accepted
// must be consistent: a verified signature parses and names the key; a trusted
// comment and a public key read back the same after writing them out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/minisign.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "minisign_fuzz: %s\n", what);
  std::abort();
}

// The key of the seed signatures in fuzz/corpus/minisign.
const kest::minisign::PublicKey& seed_key() {
  static const kest::minisign::PublicKey key =
      kest::minisign::parse_public_key("RWRSvMnO0O2OGsMBocfVvS2G3Cqa7lR7DFhTAn3HDF8m8vhNFeo0iem0").value();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kest::minisign;

  auto verified = verify("hello kest\n", text, {seed_key()});
  auto parsed = parse_signature(text);
  if (verified.ok()) {
    if (!parsed.ok()) fault("a verified signature does not parse");
    if (parsed->key_id != seed_key().id || verified->key_id != seed_key().id) fault("verified with another key id");
    if (verified->trusted_comment != parsed->trusted_comment) fault("trusted comments differ");
  }
  if (parsed.ok() && parsed->trusted_comment.find_first_of("\r\n") != std::string::npos)
    fault("a trusted comment holds a line break");

  if (auto comment = parse_trusted_comment(text); comment.ok()) {
    if (comment->file.empty()) fault("a document without a name was accepted");
    if (comment->file.find('\t') != std::string::npos) fault("a name holds a tab");
    auto again = parse_trusted_comment(make_trusted_comment(comment->timestamp, comment->file));
    if (!again.ok() || again->timestamp != comment->timestamp || again->file != comment->file)
      fault("a written trusted comment does not read back");
  }

  if (auto key = parse_public_key(text); key.ok()) {
    auto again = parse_public_key(public_key_line(*key));
    if (!again.ok() || !(*again == *key)) fault("a written public key does not read back");
  }
  return 0;
}
