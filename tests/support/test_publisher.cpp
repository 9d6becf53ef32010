/*
 * Publishes documents and files together with minisign signatures made by a key generated for each
 * object. The serve functions set a document and then its signature over the same text, so the
 * pair matches. trust() hands out the public half of that key for checking them.
 */
#include "support/test_publisher.h"

#include "cdn/file_list.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest::test {

TestPublisher::TestPublisher() : key_(minisign::generate_secret_key()) {}

std::string TestPublisher::signature(std::string_view bytes, std::string_view name,
                                     std::optional<std::uint64_t> at) const {
  // The time and name go into the trusted comment, which minisign signs as well. An explicit time
  // of 0 is used as given; only a missing one falls back to now.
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

std::string TestPublisher::file_list_text(const std::string& manifest, const std::map<std::string, std::string>& files) {
  FileList list;
  // Ties the list to one manifest by hash, so the text given here must be byte for byte the one
  // served.
  list.manifest_sha256 = text_sha256(manifest).value();
  for (const auto& [path, bytes] : files) list.files[path] = ListedFile{bytes.size(), text_sha256(bytes).value()};
  return encode_file_list(list);
}

void TestPublisher::serve_file_list(ContentServer& server, const std::string& manifest,
                                    const std::map<std::string, std::string>& files) const {
  const std::string text = file_list_text(manifest, files);
  server.set_document("/api/files", text);
  server.set_document("/api/files.minisig", signature(text, FILE_LIST_DOCUMENT));
}

void TestPublisher::sign_file(const std::filesystem::path& file) const {
  std::filesystem::path out = file;
  // Appended to the full name: "a.exe" becomes "a.exe.minisig" and keeps its own extension.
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
