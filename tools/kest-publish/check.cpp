/*
 * Asks a mirror for what a launcher would ask and turns the findings into report lines.
 * check_served_root runs the steps in order, and Checker carries the HTTP client, the publisher
 * keys and the growing report between them. A failed health answer ends the run at once, while a
 * failed document still leaves the steps that do not need it. The manifest comes early because the
 * file list is compared with its text and the range tests pick their file from its entries.
 * Trouble found on the mirror becomes a line, and the Result error is left for a run that could
 * send no request.
 */
#include "check.h"

#include <algorithm>
#include <chrono>

#include "cdn/block_digests.h"
#include "cdn/file_list.h"
#include "cdn/block_index.h"
#include "cdn/byteranges.h"
#include "cdn/content_client.h"
#include "cdn/file_version.h"
#include "core/manifest.h"
#include "core/md5.h"
#include "core/publisher_trust.h"
#include "core/version.h"
#include "common/text_case.h"
#include "platform/http.h"

namespace kest::publish {

namespace {

using Level = CheckLine::Level;
using platform::HttpMethod;
using platform::HttpRequest;

// Limits each request sent through ranged_get and head, and is also the client's total timeout.
// The health probe passes its own HEALTH_TIMEOUT instead.
constexpr std::chrono::milliseconds kRequestTimeout{60'000};

// Declared ahead of its definition because Checker::store calls it.
std::string count(std::size_t n, const char* one, const char* many);

// State shared by the steps of one run. The step methods return nothing about success: they append
// to report, and a step that stops early must have added its line first.
struct Checker {
  ContentClient client;
  PublisherTrust trust;
  // Set together with trust from the same optional key. It decides whether signature() verifies a
  // signature or only looks for one, and how severe a missing one is.
  bool have_key = false;
  std::string base;
  CheckReport report;

  void add(Level level, std::string what, std::string detail) {
    report.lines.push_back(CheckLine{level, std::move(what), std::move(detail)});
  }

  // A signature beside a document: checked with the key, else only looked for.
  void signature(const std::string& what, const std::string& url, std::string_view name, std::string_view document,
                 const std::string& without_it) {
    // "/api/blocks.minisig (blocks.json.minisig)": the address and the root's file.
    std::string sig_what = what + std::string(SIGNATURE_SUFFIX);
    // An /api/ address does not show the name of the file in the root, so the label adds it. A
    // launcher build's label already ends in its file name and stays as it is.
    if (what.starts_with("/api/")) sig_what += " (" + std::string(name) + std::string(SIGNATURE_SUFFIX) + ")";
    auto text = get_text(client, url + std::string(SIGNATURE_SUFFIX));
    // Any failed fetch lands here, a timeout as well as a 404, so the error text stays in the line
    // to tell them apart. Without a key this is a warning, because only launchers that hold keys
    // need the signature.
    if (!text.ok()) {
      add(have_key ? Level::fail : Level::warning, sig_what,
          "missing (" + text.error() + "): launchers with publisher keys " + without_it);
      return;
    }
    if (have_key) {
      // The check runs over the document text exactly as it was fetched, so callers must hand over
      // the raw answer and not something parsed and written out again.
      auto checked = check_signed_document(trust, name, document, *text);
      if (checked.ok()) {
        add(Level::ok, sig_what,
            "signed with key " + minisign::key_id_text(checked->key_id) + ", published " +
                publication_time_text(checked->timestamp));
      } else {
        add(Level::fail, sig_what, checked.error() + ": launchers with this key " + without_it);
      }
      return;
    }
    // With no key the signature can still be read for its form and key id. One that does not parse
    // is a fail even here, since no key could accept it.
    if (auto parsed = minisign::parse_signature(*text); !parsed.ok()) {
      add(Level::fail, sig_what, parsed.error() + ": launchers with publisher keys " + without_it);
    } else {
      add(Level::note, sig_what,
          "present, key " + minisign::key_id_text(parsed->key_id) + " (not checked: give --public-key)");
    }
  }

  // A whole document, or a fail line and nothing.
  std::optional<std::string> document(const std::string& what, const std::string& url, const std::string& without_it) {
    // Success adds no line, as the caller still has to parse the text and reports the outcome
    // itself. A caller that gets nullopt must not add a second fail line.
    auto text = get_text(client, url);
    if (!text.ok()) {
      add(Level::fail, what, text.error() + ": " + without_it);
      return std::nullopt;
    }
    // The explicit move is needed because *text is not a plain local variable name, so the return
    // would otherwise copy the whole document, which can be a launcher build.
    return std::move(*text);
  }

  // The body of a response, at most `limit` bytes (more is an error).
  Result<std::string> body(platform::HttpResponse& r, std::uint64_t limit) {
    // Only a body that is too long becomes an error here. A short one is returned as it is, so a
    // caller that needs an exact length has to compare the size afterwards.
    bool longer = false;
    auto out = r.read_at_most(limit, longer);
    if (out && longer) return fail("the answer is longer than asked for");
    return out;
  }

  // Asks for the identity encoding because the range must count bytes of the file itself, not of a
  // compressed form. The no-cache header asks caches on the way to check with the server before
  // they answer from their own copy.
  Result<std::unique_ptr<platform::HttpResponse>> ranged_get(const std::string& url, const std::string& range) {
    return client.http->send(HttpRequest{
        HttpMethod::Get, url, {{"Range", range}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}},
        kRequestTimeout});
  }

  // Identity matters here too: the Content-Length of a compressed answer would not be the file's
  // length, and store() compares it with the listed one.
  Result<std::unique_ptr<platform::HttpResponse>> head(const std::string& url) {
    return client.http->send(HttpRequest{
        HttpMethod::Head, url, {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}}, kRequestTimeout});
  }

  // Looks at the manifest's answer alone and never adds a fail line: documents that caches may
  // keep delay a release but do not break it.
  void documents_cache_control(const std::string& url) {
    auto response = head(url);
    if (!response || (*response)->status() != 200) return;  // the manifest's own line says why
    const std::string what = "/api/manifest (Cache-Control)";
    const auto value = (*response)->header("Cache-Control");
    // Directive names may come in any case, so the search runs on a lowered copy while the report
    // quotes the value as sent. A missing header becomes an empty string and matches nothing,
    // which is why *value can be read in the ok branch.
    const std::string lower = value ? ascii_lower(*value) : std::string();
    if (lower.find("no-cache") != std::string::npos || lower.find("no-store") != std::string::npos ||
        lower.find("max-age=0") != std::string::npos) {
      add(Level::ok, what, *value);
      return;
    }
    // Both a missing header and one such as "public, max-age=300" end here, since "max-age=300"
    // does not contain "max-age=0".
    add(Level::warning, what,
        (value ? "\"" + *value + "\"" : std::string("none")) +
            ": caches in front of this mirror (a CDN keeps an answer without one for minutes) may hand players the "
            "earlier release's documents; nginx-server.conf sends no-cache");
  }

  // Asks for each listed file and block index by its SHA-256 (HEAD): a 404 means
  // the store lacks it, and launchers that ask by digest take the mirror for
  // one that has moved on to another release.
  void store(const FileList& list, const BlockDigests* indexes) {
    // One HEAD request to make. The size is empty for block indexes, because their list gives a
    // digest and no length, and the length test is then skipped.
    struct Ask {
      std::string path;
      std::string url;
      std::optional<std::uint64_t> size;
    };
    std::vector<Ask> asks;
    for (const auto& [path, listed] : list.files)
      asks.push_back({path, file_url(base, path) + "?sha256=" + listed.sha256, listed.size});
    // Counted apart because asks mixes files and indexes, and because indexes may be null when the
    // block list could not be read.
    std::size_t index_count = 0;
    if (indexes)
      for (const auto& [path, sha256] : indexes->sha256) {
        // The "blocks/" prefix keeps an index apart from the file of the same path when both turn
        // up among the names in a fail line.
        asks.push_back({"blocks/" + path, blocks_url(base, path) + "?sha256=" + sha256, std::nullopt});
        ++index_count;
      }
    // A 404 is kept apart from other trouble because it has a meaning of its own: the store has no
    // such entry. Each ask adds to at most one of the two lists.
    std::vector<std::string> missing, wrong;
    std::optional<std::string> cache_control;
    bool first = true;
    // A failed ask does not end the loop, so the counts in the report cover the whole release and
    // not just the part before the first failure.
    for (const Ask& ask : asks) {
      auto response = head(ask.url);
      if (!response) {
        wrong.push_back(ask.path + " (" + response.error() + ")");
        continue;
      }
      auto& r = **response;
      if (r.status() == 404) {
        missing.push_back(ask.path);
        continue;
      }
      if (r.status() != 200) {
        wrong.push_back(ask.path + " (" + platform::http_status_text(r.status()) + ")");
        continue;
      }
      // Compares two optionals, so an answer without Content-Length counts as a mismatch as well,
      // and the line then shows it as 0 bytes.
      if (ask.size && r.content_length() != ask.size) {
        wrong.push_back(ask.path + " (" + std::to_string(r.content_length().value_or(0)) + " bytes, listed " +
                        std::to_string(*ask.size) + ")");
        continue;
      }
      // Only the first answer that passed the tests above gives the Cache-Control value, which
      // then stands for the whole store in the report.
      if (first) cache_control = r.header("Cache-Control");
      first = false;
    }
    const std::string what = "/files/…?sha256= (store)";
    // Names at most five paths so that a store lacking thousands of files still gives a readable
    // line. Seven names give five followed by an ellipsis, and five give no ellipsis.
    const auto some = [](const std::vector<std::string>& names) {
      std::string text;
      for (std::size_t i = 0; i < names.size() && i < 5; ++i) text += (i ? ", " : "") + names[i];
      if (names.size() > 5) text += ", …";
      return text;
    };
    if (!missing.empty())
      add(Level::fail, what,
          std::to_string(missing.size()) + " of " + std::to_string(asks.size()) +
              " answered 404 (" + some(missing) +
              "): the store lacks this release's files; launchers that ask by SHA-256 re-read the documents and "
              "fall back to the plain addresses");
    if (!wrong.empty())
      add(Level::fail, what, std::to_string(wrong.size()) + " of " + std::to_string(asks.size()) + " wrong: " + some(wrong));
    // Both fail lines may have been added by now. The caching note is left out then, because it
    // would speak of a store served in full.
    if (!missing.empty() || !wrong.empty()) return;
    const std::string served = count(list.files.size(), "file", "files") + " and " +
                               count(index_count, "block index", "block indexes") + " served by SHA-256";
    const std::string lower = cache_control ? ascii_lower(*cache_control) : std::string();
    if (lower.find("immutable") != std::string::npos || lower.find("max-age=") != std::string::npos) {
      add(Level::ok, what, served + ", Cache-Control: " + *cache_control);
    } else {
      add(Level::note, what,
          served + ", Cache-Control: " + cache_control.value_or("none") +
              " (a static server that ignores the digest: edges in front of it cannot keep these files for long)");
    }
  }

  // One range of the file, as a download in parts and a resumed download ask.
  void one_range(const std::string& what, const std::string& url, std::uint64_t length) {
    // Starts in the middle, so a server that ignores the offset cannot pass by sending the
    // beginning. A length of 10000 asks for 5000-9095, which is 4096 bytes, and a length of 1000
    // asks for 500-999. The length must be at least 1, or length - 1 would wrap around.
    const std::uint64_t first = length / 2;
    const std::uint64_t last = std::min(length - 1, first + 4095);
    const std::string header = range_header({ByteRange{first, last}});
    const std::string ask = what + " (Range: " + header + ")";
    auto response = ranged_get(url, header);
    if (!response) {
      add(Level::fail, ask, response.error());
      return;
    }
    auto& r = **response;
    // A plain 200 is allowed by HTTP when a server ignores Range, but it fails here because
    // resumed and parallel downloads depend on the part.
    if (r.status() != 206) {
      add(Level::fail, ask,
          "answered " + platform::http_status_text(r.status()) +
              " instead of 206 Partial Content: launchers download whole files in one request (no parallel parts, "
              "no resumed downloads, no delta updates)");
      return;
    }
    if (auto encoding = r.header("Content-Encoding"); encoding && *encoding != "identity") {
      add(Level::fail, ask, "compressed (Content-Encoding: " + *encoding + "): the bytes are not the file's");
      return;
    }
    const auto range = r.header("Content-Range");
    const auto parsed = range ? parse_content_range(*range) : std::nullopt;
    // All three numbers have to agree. The total is held against the length from the earlier HEAD,
    // so a file that changed between the two requests shows up here.
    if (!parsed || *parsed != ContentRange{first, last, length}) {
      add(Level::fail, ask,
          "Content-Range is " + (range ? "\"" + *range + "\"" : std::string("missing")) + ", not bytes " +
              std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(length));
      return;
    }
    // The limit is exactly the number of bytes asked for, so a longer body is an error from body()
    // and a shorter one is caught by the size test below.
    auto bytes = body(r, last - first + 1);
    if (!bytes) {
      add(Level::fail, ask, bytes.error());
      return;
    }
    if (bytes->size() != last - first + 1) {
      add(Level::fail, ask, "cut short: " + std::to_string(bytes->size()) + " of " + std::to_string(last - first + 1) +
                                " bytes");
      return;
    }
    add(Level::ok, ask, "206, " + std::to_string(bytes->size()) + " bytes");
  }

  // Several ranges in one request, as a delta update asks.
  void several_ranges(const std::string& what, const std::string& url, std::uint64_t length) {
    // From 64 bytes on the three ranges cannot touch: 64 gives 0-9, 32-41 and 54-63. At 40 the
    // last two would be 20-29 and 30-39, which a server may join into one.
    if (length < 64) {
      add(Level::note, what + " (several ranges)", "not asked: the file is shorter than 64 bytes");
      return;
    }
    // Ends are inclusive, so each range holds ten bytes. A length of 1000 asks for 0-9, 500-509
    // and 990-999.
    const std::vector<ByteRange> wanted{{0, 9}, {length / 2, length / 2 + 9}, {length - 10, length - 1}};
    const std::string header = range_header(wanted);
    const std::string ask = what + " (Range: " + header + ")";
    auto response = ranged_get(url, header);
    if (!response) {
      add(Level::fail, ask, response.error());
      return;
    }
    auto& r = **response;
    // Not a fail, unlike in one_range: launchers can still fetch the changed runs one request at a
    // time.
    if (r.status() == 200) {
      add(Level::warning, ask,
          "answered 200 with the whole file: delta updates take one request per changed run, which is slower (nginx: "
          "max_ranges 32, as nginx-server.conf sets)");
      return;
    }
    // Varnish and many CDN edges refuse several ranges in one request.
    if (r.status() == 416) {
      add(Level::warning, ask,
          "answered 416: delta updates take one request per changed run, which is slower (a cache or CDN in front "
          "of the server that refuses several ranges in one request)");
      return;
    }
    if (r.status() != 206) {
      add(Level::fail, ask,
          "answered " + platform::http_status_text(r.status()) + ": delta updates of this server fail and launchers "
          "download whole files");
      return;
    }
    const auto type = r.header("Content-Type");
    const auto boundary = type ? byteranges_boundary(*type) : std::nullopt;
    if (!boundary) {
      // A server may join the ranges into one part that holds them all.
      const auto range = r.header("Content-Range");
      const auto joined = range ? parse_content_range(*range) : std::nullopt;
      // The ranges asked for begin at byte 0 and end at the last byte, so a single part that holds
      // them all has to be the whole file.
      if (joined && joined->total == length && joined->first == 0 && joined->last == length - 1) {
        add(Level::ok, ask, "206 with the ranges joined into one part");
        return;
      }
      add(Level::fail, ask,
          "206 without multipart/byteranges (Content-Type: " + type.value_or("none") +
              "): delta updates of this server fail and launchers download whole files");
      return;
    }
    // Three ten-byte parts with their headers need far less than 64 KiB. The cap keeps a server
    // that sends far more from filling memory.
    auto bytes = body(r, 64 * 1024);
    if (!bytes) {
      add(Level::fail, ask, bytes.error());
      return;
    }
    auto parts = split_byteranges(*bytes, *boundary, length, wanted);
    if (!parts) {
      add(Level::fail, ask, parts.error() + ": delta updates of this server fail and launchers download whole files");
      return;
    }
    add(Level::ok, ask, "206 multipart/byteranges, " + std::to_string(parts->size()) + " parts");
  }
};

// There is no default case, which lets a compiler warn when a new level is added without a text.
// The last return serves a value outside the enumerators.
std::string level_text(Level level) {
  switch (level) {
    case Level::ok: return "ok";
    case Level::note: return "note";
    case Level::warning: return "warning";
    case Level::fail: return "FAIL";
  }
  return "?";
}

// Zero takes the plural: 0 gives "0 files" and 1 gives "1 file".
std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string CheckLine::text() const {
  std::string level_name = level_text(level);
  // Pads to eight columns but always leaves one space. "ok" gets six spaces and "warning", seven
  // letters long, gets one. A longer name would push its line out of the column instead of running
  // into the text.
  level_name.resize(std::max<std::size_t>(level_name.size() + 1, 8), ' ');
  return level_name + what + ": " + detail;
}

// Warnings and notes do not count, and a report with no lines has not failed. The program's exit
// status for a check rests on this.
bool CheckReport::failed() const {
  return std::any_of(lines.begin(), lines.end(), [](const CheckLine& l) { return l.level == CheckLine::Level::fail; });
}

std::string CheckReport::summary() const {
  const auto n = [&](Level level) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const CheckLine& l) { return l.level == level; }));
  };
  // Notes are not counted, so a report with notes alone still reads "ok". With warnings alone the
  // text is "0 problems, 1 warning".
  if (!failed() && n(Level::warning) == 0) return "check of " + base + ": ok";
  return "check of " + base + ": " + count(n(Level::fail), "problem", "problems") + ", " +
         count(n(Level::warning), "warning", "warnings");
}

// The order of steps is part of how this works: later ones reuse the manifest text, the entries
// and the block digests read by earlier ones. A Result that holds a report may still hold fail
// lines, so callers must ask failed() too.
Result<CheckReport> check_served_root(const std::string& url, const std::optional<minisign::PublicKey>& key) {
  // Trailing slashes go because paths are appended to this base. An address that is only a scheme
  // and its slashes loses them and is then refused below. A "?" or "#" is refused as well, since
  // appended paths would fall into the query or fragment.
  std::string base = url;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const bool http = base.starts_with("http://") || base.starts_with("https://");
  if (!http || base.size() <= base.find("//") + 2 || base.find_first_of(" \t\r\n?#") != std::string::npos)
    return fail("--check wants the mirror's http:// or https:// address (for example http://203.0.113.10:9080), got " +
                url);

  platform::HttpClientOptions options;
  // Requests name themselves as the launcher does, so a server that answers by user agent shows
  // this check what players would get.
  options.user_agent = "KestLauncher/" + std::string(LAUNCHER_VERSION);
  options.connect_timeout = std::chrono::milliseconds(10'000);
  options.total_timeout = kRequestTimeout;
  auto http_client = platform::make_http_client(options);
  if (!http_client) return fail(http_client.error());

  Checker c;
  c.client.http = *http_client;
  c.base = base;
  c.report.base = base;
  c.have_key = key.has_value();
  if (key) {
    c.trust.required = true;
    c.trust.keys = {*key};
  }

  // The health answer: a launcher skips a mirror whose probe fails.
  {
    auto response = c.client.http->send(HttpRequest{HttpMethod::Get, api_url(base, "health"), {}, HEALTH_TIMEOUT});
    if (!response) {
      c.add(Level::fail, "/api/health", response.error() + ": launchers skip this mirror");
      // Nothing else is asked of a mirror that launchers skip. The move is spelled out because
      // report is a member of c, and returning a member does not move by itself.
      return std::move(c.report);
    }
    const int status = (*response)->status();
    // Any status from 200 to 299 passes, so a 204 without a body is as good as a 200.
    if (status < 200 || status > 299) {
      c.add(Level::fail, "/api/health", "answered " + platform::http_status_text(status) + ": launchers skip this mirror");
      return std::move(c.report);
    }
    c.add(Level::ok, "/api/health", platform::http_status_text(status));
  }

  // The manifest.
  std::vector<ManifestEntry> entries;
  std::optional<std::string> manifest_text;
  const std::string manifest_url = api_url(base, "manifest");
  if (auto text = c.document("/api/manifest", manifest_url, "launchers skip this mirror")) {
    // Kept even when the text cannot be parsed: a manifest that was served still has caching
    // headers to look at, and the file list is compared with this text.
    manifest_text = *text;
    auto read = read_manifest_files(*text);
    if (!read) {
      c.add(Level::fail, "/api/manifest", read.error() + ": launchers skip this mirror");
    } else {
      entries = std::move(*read);
      c.add(Level::ok, "/api/manifest", count(entries.size(), "file", "files"));
    }
    // Runs even after a parse failure, because the signature covers the bytes and its result is
    // worth knowing either way.
    c.signature("/api/manifest", manifest_url, MANIFEST_DOCUMENT, *text, "skip this mirror");
  }

  std::optional<FileList> file_list;
  // The list of files with their lengths and SHA-256: without it launchers
  // check files by MD5 alone and ask the server for every length.
  const std::string files_url = api_url(base, "files");
  if (auto text = c.document("/api/files", files_url,
                             "launchers check files by MD5 alone (and skip this mirror once they have seen one)")) {
    auto read = read_file_list(*text);
    // attach_file_list works on a copy, so entries stays as the manifest gave it for the later
    // steps.
    std::vector<ManifestEntry> bound = entries;
    // Stored before the comparison with the manifest, so the store is still asked for these files
    // when the two documents do not belong together.
    if (read) file_list = *read;
    if (!read) {
      c.add(Level::fail, "/api/files", read.error() + ": launchers skip this mirror");
    } else if (!manifest_text) {
      c.add(Level::note, "/api/files", count(read->files.size(), "file", "files") + ", no manifest to compare");
    } else if (auto st = attach_file_list(*read, *manifest_text, bound); !st) {
      c.add(Level::fail, "/api/files", st.error() + ": launchers skip this mirror");
    } else {
      c.add(Level::ok, "/api/files", count(read->files.size(), "file", "files") + ", published with this manifest");
    }
    c.signature("/api/files", files_url, FILE_LIST_DOCUMENT, *text, "skip this mirror");
  }

  // The configuration and the launcher build it offers.
  std::optional<LauncherRelease> release;
  const std::string config_url = api_url(base, "config");
  if (auto text = c.document("/api/config", config_url, "launchers skip this mirror")) {
    auto read = read_remote_config(*text);
    if (!read) {
      c.add(Level::fail, "/api/config", read.error());
    } else {
      // Stays empty when the configuration offers no launcher or cannot be read, and then the
      // build is not fetched.
      release = launcher_release(*read);
      c.add(Level::ok, "/api/config",
            count(read->clear_before_update.size(), "folder", "folders") + " to clear" +
                (release ? ", offers launcher " + release->version + " (" + release->file + ")" : ", no launcher offer"));
    }
    c.signature("/api/config", config_url, CONFIG_DOCUMENT, *text, "skip this mirror");
  }
  if (release) {
    const std::string what = "/launcher/" + release->file;
    const std::string build_url = launcher_url(base, release->file);
    if (auto bytes = c.document(what, build_url, "launchers cannot update themselves")) {
      auto digest = md5_bytes(*bytes);
      // The offer may come without an MD5, and then only the size can be told. A digest that
      // cannot be computed counts as a mismatch and is shown as "unknown".
      if (!release->md5) {
        c.add(Level::ok, what, std::to_string(bytes->size()) + " bytes (the offer names no MD5)");
      } else if (!digest || *digest != *release->md5) {
        c.add(Level::fail, what,
              "its MD5 is " + (digest ? *digest : std::string("unknown")) + ", the offer says " + *release->md5 +
                  ": launchers refuse the build");
      } else {
        c.add(Level::ok, what, std::to_string(bytes->size()) + " bytes, MD5 as offered");
      }
      c.signature(what, build_url, release->file, *bytes, "refuse the build");
    }
  }

  // The list of block indexes: without it (or its signature, with keys) every
  // delta becomes a whole download.
  BlockDigests digests;
  // Tells a list that could not be read from one that was read but names nothing. Only the second
  // leads to a note about /blocks/ further down.
  bool have_digests = false;
  const std::string blocks_list_url = api_url(base, "blocks");
  const char* no_delta = "launchers download every changed file whole (no delta updates)";
  if (auto text = c.document("/api/blocks", blocks_list_url, no_delta)) {
    auto read = read_block_digests(*text);
    if (!read) {
      c.add(Level::fail, "/api/blocks", read.error() + ": " + no_delta);
    } else {
      digests = std::move(*read);
      have_digests = true;
      c.add(Level::ok, "/api/blocks", count(digests.sha256.size(), "block index", "block indexes"));
    }
    c.signature("/api/blocks", blocks_list_url, BLOCK_DIGESTS_DOCUMENT, *text,
                "download every changed file whole (no delta updates)");
  }

  // Edges in front of the mirror keep what it lets them keep: a document kept
  // for minutes delays a release by as long.
  if (manifest_text) c.documents_cache_control(manifest_url);
  // Every file and block index of the release by its SHA-256, as launchers ask.
  if (file_list) c.store(*file_list, have_digests ? &digests : nullptr);

  // No entries means that the manifest failed or lists no files, so there is nothing to ask ranges
  // of.
  if (entries.empty()) return std::move(c.report);

  // The file the ranges are asked of: an indexed one (a delta's kind of file),
  // else the manifest's first that is not empty (an empty file has no bytes to
  // ask for, and HEAD gives it no length a launcher uses).
  constexpr std::string_view kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  const auto first_with_bytes =
      std::find_if(entries.begin(), entries.end(), [&](const ManifestEntry& e) { return e.md5 != kEmptyMd5; });
  if (first_with_bytes == entries.end()) {
    c.add(Level::note, "/files/", "every published file is empty: no byte ranges to ask for");
    return std::move(c.report);
  }
  std::string path = first_with_bytes->path;
  if (have_digests) {
    // The first entry in manifest order that has an index wins. If none has one, path keeps the
    // first file that is not empty.
    for (const ManifestEntry& e : entries) {
      if (digests.sha256.count(e.path)) {
        path = e.path;
        break;
      }
    }
  }
  const std::string what = "/files/" + path;
  const std::string url_of_file = file_url(base, path);
  // The length found here is the yardstick for the rest: the ranges are computed from it and the
  // block index must describe a file of the same length.
  const auto version = head_version(c.client, url_of_file);
  if (!version) {
    c.add(Level::fail, what + " (HEAD)",
          "no exact length: launchers cannot download the file in parts, resume it or update it by blocks");
    return std::move(c.report);
  }
  if (version->resumable()) {
    c.add(Level::ok, what + " (HEAD)", std::to_string(version->length) + " bytes, with " +
                                            (version->etag ? "ETag" : "Last-Modified"));
  } else {
    c.add(Level::warning, what + " (HEAD)",
          std::to_string(version->length) +
              " bytes, without ETag or Last-Modified: a download that breaks off starts again from the first byte");
  }
  c.one_range(what, url_of_file, version->length);
  c.several_ranges(what, url_of_file, version->length);

  // One block index, through the list.
  if (have_digests) {
    if (!digests.sha256.count(path)) {
      c.add(Level::note, "/blocks/", "the list names no index of a published file (no file of at least 1 MiB)");
    } else {
      const std::string index_what = "/blocks/" + path;
      if (auto index = c.document(index_what, blocks_url(base, path), "launchers download this file whole")) {
        // The digest is tested before the index is parsed, so the parser only sees bytes that
        // match the list. The length comes last because an index can be well formed and listed and
        // still describe a file of another size.
        if (auto listed = check_listed_index(digests, path, *index); !listed) {
          c.add(Level::fail, index_what, listed.error() + ": launchers download this file whole");
        } else if (auto parsed = parse_block_index(*index); !parsed) {
          c.add(Level::fail, index_what, parsed.error() + ": launchers download this file whole");
        } else if (parsed->file_length != version->length) {
          c.add(Level::fail, index_what,
                "indexes " + std::to_string(parsed->file_length) + " bytes, the file has " +
                    std::to_string(version->length) + ": launchers download this file whole");
        } else {
          c.add(Level::ok, index_what,
                count(parsed->block_count(), "block", "blocks") + ", SHA-256 as listed in /api/blocks");
        }
      }
    }
  }
  return std::move(c.report);
}

}  // namespace kest::publish
