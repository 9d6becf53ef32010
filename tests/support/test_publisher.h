// A community publisher for the tests: its own key pair, minisign signatures
// of documents and files, and the trust a launcher holding its key has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/minisign.h"
#include "core/publisher_trust.h"
#include "support/content_server.h"

namespace kest::test {

class TestPublisher {
 public:
  TestPublisher();

  const minisign::SecretKey& key() const { return key_; }
  minisign::PublicKey public_key() const { return minisign::public_key_of(key_); }
  std::string key_id() const { return minisign::key_id_text(key_.id); }

  // The publication time written into signatures; each publish may move it.
  std::uint64_t now = 1'700'000'000;

  // A signature file for the bytes published as `name` at `at` (default: now).
  std::string signature(std::string_view bytes, std::string_view name, std::optional<std::uint64_t> at = {}) const;

  // Serves the manifest or the configuration with its signature.
  void serve_manifest(ContentServer& server, const std::string& text) const;
  void serve_config(ContentServer& server, const std::string& text) const;
  // Serves the signed list of files published with `manifest`: every file's
  // length and SHA-256 (manifest path → bytes).
  void serve_file_list(ContentServer& server, const std::string& manifest,
                       const std::map<std::string, std::string>& files) const;
  static std::string file_list_text(const std::string& manifest, const std::map<std::string, std::string>& files);
  // Writes "<file>.minisig" for the file, published as its file name.
  void sign_file(const std::filesystem::path& file) const;

  // What a launcher with this key (and a rollback memory at `store`) trusts.
  PublisherTrust trust(std::optional<std::filesystem::path> store = std::nullopt) const;

 private:
  minisign::SecretKey key_;
};

}  // namespace kest::test
