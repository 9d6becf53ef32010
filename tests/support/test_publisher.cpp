#include "support/test_publisher.h"

#include "platform/paths.h"
#include "support/test_support.h"

namespace kest::test {

TestPublisher::TestPublisher() : key_(minisign::generate_secret_key()) {}

std::string TestPublisher::signature(std::string_view bytes, std::string_view name,
                                     std::optional<std::uint64_t> at) const {
  return minisign::sign(bytes, key_, minisign::make_trusted_comment(at.value_or(now), name));
}

void TestPublisher::serve_manifest(ContentServer& server, const std::string& text) const {
  server.set_manifest(text);
  server.set_document("/api/manifest.minisig", signature(text, MANIFEST_DOCUMENT));
}

void TestPublisher::serve_config(ContentServer& server, const std::string& text) const {
  server.set_config(text);
  server.set_document("/api/config.minisig", signature(text, CONFIG_DOCUMENT));
}

void TestPublisher::sign_file(const std::filesystem::path& file) const {
  std::filesystem::path out = file;
  out += ".minisig";
  write_file(out, signature(read_file(file), path_utf8(file.filename())));
}

PublisherTrust TestPublisher::trust(std::optional<std::filesystem::path> store) const {
  PublisherTrust t;
  t.required = true;
  t.keys = {public_key()};
  t.store = std::move(store);
  return t;
}

}  // namespace kest::test
