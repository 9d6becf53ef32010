// The community's publisher keys and what the launcher remembers of the
// documents they signed.
//
// With keys (from the deployment profile), every manifest, configuration and
// launcher build the launcher takes must carry a minisign signature by one of
// them whose trusted comment names the document and its publication time
// ("timestamp:<seconds>\tfile:<name>", see core/minisign.h). The newest
// publication time accepted per document is kept in "trust.json" in the
// launcher data folder; an older one is refused as a rollback, unless the key
// that signed the remembered one is no longer a publisher key (the profile's
// key was replaced, so what it signed says nothing any more).
//
// Without keys nothing is checked and nothing is remembered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/minisign.h"

namespace kest {

// The names the publisher's trusted comments give the two documents (the files
// of the content root, as `minisign -S -m manifest.json config.json` names them).
inline constexpr std::string_view MANIFEST_DOCUMENT = "manifest.json";
inline constexpr std::string_view CONFIG_DOCUMENT = "config.json";
// The signature of a document is served at its address followed by this.
inline constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";
// The file of the rollback memory in the launcher data folder.
inline constexpr std::string_view TRUST_STORE_NAME = "trust.json";

struct PublisherTrust {
  bool required = false;                       // false: nothing is checked (no keys in the profile)
  std::vector<minisign::PublicKey> keys;       // the keys that may sign
  std::optional<std::filesystem::path> store;  // trust.json; none: nothing is remembered
  // Publication times the caller has already accepted, by document name (an
  // elevated helper is told what the window that started it accepted): an older
  // publication is refused as a rollback, whatever the store holds or whether
  // it can be read at all (the helper may run as another user).
  std::map<std::string, std::uint64_t> accepted_before;

  // Keys from their base64 lines; a line that does not parse still makes
  // signatures required, so a damaged key refuses everything instead of nothing.
  static PublisherTrust from_key_lines(const std::vector<std::string_view>& lines,
                                       std::optional<std::filesystem::path> store);
};

// The deployment profile's keys, with "trust.json" in the launcher data folder
// (no memory when that folder cannot be had).
PublisherTrust default_publisher_trust();

struct AcceptedDocument {
  std::string name;
  std::uint64_t timestamp = 0;
  minisign::KeyId key_id{};
};

// Checks `signature` (the text of a .minisig file) for `document`, published
// under `name`. Error: "подпись не прошла проверку ({})" with the reason: the
// signature file's fault, another key, a changed document or trusted comment,
// a trusted comment without time or name, another document's name ("подпись
// относится к {}"), or a publication older than the remembered one
// ("rollback: ...").
Result<AcceptedDocument> check_signed_document(const PublisherTrust& trust, std::string_view name,
                                               std::string_view document, std::string_view signature);

// Records the documents' publication times and keys where they are newer than
// what the store holds (or its entry was signed by a key no longer trusted).
// The store is read again just before it is replaced, so a parallel launcher's
// newer entries are kept. A store that cannot be written never stops an update
// (an elevated helper running as another user may not be able to write it),
// but it is reported: "Не удалось сохранить принятые публикации ({path}): {error}".
Status remember_accepted(const PublisherTrust& trust, const std::vector<AcceptedDocument>& documents);

// Whether the store remembers a publication of the document `name` signed by one
// of the publisher keys: a document the server once had is then required.
bool was_accepted(const PublisherTrust& trust, std::string_view name);

// A publication time as "2024-01-31 12:00:00 UTC".
std::string publication_time_text(std::uint64_t timestamp);

}  // namespace kest
