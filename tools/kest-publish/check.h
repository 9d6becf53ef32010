// kest-publish --check: a served content root, fetched as a launcher fetches it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/minisign.h"

namespace kest::publish {

struct CheckLine {
  // ok: as a launcher needs it; note: worth knowing, costs nothing; warning: a
  // launcher works, more slowly or with less protection; fail: a launcher
  // refuses something, skips the mirror or downloads whole files.
  enum class Level { ok, note, warning, fail };
  Level level = Level::ok;
  std::string what;    // the address or the part checked, "/api/manifest"
  std::string detail;  // what was found

  // "ok       /api/health: ok" and so on: the level padded to 8 columns.
  std::string text() const;
};

struct CheckReport {
  std::string base;
  std::vector<CheckLine> lines;

  bool failed() const;
  // "check of URL: 2 problems, 1 warning" or "check of URL: ok ...".
  std::string summary() const;
};

// Fetches from the mirror at `url` ("http://host:port" or "https://…", a
// trailing "/" allowed) what a launcher fetches: the health answer, the
// manifest, the configuration and the list of block indexes with their
// signatures (checked against `key` when given, else only looked for), the
// offered launcher build with its signature, one byte range and one request for
// several ranges of a published file, and one block index through the list.
// The error is for a URL that is no http or https address.
Result<CheckReport> check_served_root(const std::string& url, const std::optional<minisign::PublicKey>& key);

}  // namespace kest::publish
