/*
 * Finds a content server that can be used and fetches documents and small files from it over
 * `client.http`. Settings become an ordered list of base URLs, and connect_content_server walks
 * that list until one base passes its health request, delivers a manifest and, with publisher
 * keys, passes the signature checks. The connection it returns carries the base and the texts
 * already checked, which later calls such as fetch_config_text build on. URL builders turn a base
 * and a manifest path into encoded addresses; get_text makes a single try, while
 * get_bytes_with_retries repeats a failed one. RangeMemory is shared state behind a mutex, kept
 * per server origin.
 */
#include "cdn/content_client.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/ordered_parallel.h"
#include "common/text_case.h"
#include "core/manifest.h"

namespace kest {

namespace {

using platform::HttpMethod;
using platform::HttpRequest;
using platform::http_status_text;

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string base_url(std::string_view scheme, const std::string& host, std::string_view port) {
  std::string url = std::string(scheme) + "://" + host;
  const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!default_port) {
    url += ':';
    url += port;
  }
  return url;
}

// True for an empty text as well, since all_of over no characters holds; connect_content_server
// relies on this to refuse an empty manifest.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// "identity" asks for the body without compression, so the byte count that get_text compares with
// the announced length is that of the document itself.
const std::vector<std::pair<std::string, std::string>>& document_headers() {
  static const std::vector<std::pair<std::string, std::string>> h{
      {"Connection", "close"}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
  return h;
}

}  // namespace

namespace {

// "scheme://authority" of a URL in lower case; the whole text when it has no "://".
std::string origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return ascii_lower(url);
  return ascii_lower(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

}  // namespace

// The key is the origin, so what was learned from one file's URL answers for every other file on
// the same scheme, host and port. An origin that nothing was learned about gives Unknown.
RangeSupport RangeMemory::of(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const auto it = known_.find(origin_of(url));
  return it == known_.end() ? RangeSupport::Unknown : it->second;
}

// A later answer replaces the earlier one for that origin.
void RangeMemory::learn(std::string_view url, RangeSupport support) {
  std::lock_guard lock(mutex_);
  known_.insert_or_assign(origin_of(url), support);
}

Result<ContentClient> build_content_client(std::string_view launcher_version) {
  platform::HttpClientOptions options;
  options.user_agent = "KestLauncher/" + std::string(launcher_version);
  auto http = platform::make_http_client(options);
  if (!http) return fail(http.error());
  ContentClient client;
  client.http = std::move(http.value());
  // get_bytes_with_retries calls `sleep` between tries without checking that it is set, so a
  // client put together elsewhere has to fill it in too.
  client.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  client.jitter = make_jitter_source();
  client.now = std::chrono::steady_clock::now;
  return client;
}

std::vector<std::string> mirror_bases(Mirror mirror) {
  const std::string host = mirror_address(mirror);
  if (mirror == Mirror::ru) return {base_url("http", host, "9080")};
  return {base_url("http", host, "9080"), base_url("http", host, "80"), base_url("http", host, "443"),
          base_url("https", host, "443")};
}

// The chosen mirror's bases come first and the other mirror's follow as a fallback. A base already
// listed keeps its earlier place and is not added again, so no address is tried twice in one pass.
std::vector<std::string> candidate_bases(const LauncherSettings& settings) {
  const Mirror other = settings.mirror == Mirror::ru ? Mirror::nl : Mirror::ru;
  std::vector<std::string> out;
  for (Mirror m : {settings.mirror, other})
    for (auto& b : mirror_bases(m))
      if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  return out;
}

std::string percent_encode(std::string_view component) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size());
  // The byte must be unsigned: a negative char would make `c >> 4` a negative index into `hex`.
  // Encoding goes byte by byte, so a space becomes "%20" and a two-byte UTF-8 letter becomes two
  // escapes. "/" is escaped as well, which is why encoded_path splits a path before calling this.
  for (unsigned char c : component) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string api_url(std::string_view base, std::string_view name) {
  return std::string(base) + "/api/" + std::string(name);
}

namespace {

// The path's name components, each percent-encoded, joined with "/".
std::string encoded_path(std::string_view relative_path) {
  std::string joined;
  std::size_t start = 0;
  // Either slash separates components, and the result always joins with "/": "a\b//c d" gives
  // "a/b/c%20d". When no separator is left, `end` becomes the size and `start` then moves one past
  // it, which ends the loop; an empty path takes one pass and gives an empty string.
  while (start <= relative_path.size()) {
    std::size_t end = relative_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative_path.size();
    const std::string_view part = relative_path.substr(start, end - start);
    // Only name components: empty and "." ones name no folder.
    if (!part.empty() && part != ".") {
      if (!joined.empty()) joined.push_back('/');
      joined += percent_encode(part);
    }
    start = end + 1;
  }
  return joined;
}

}  // namespace

std::string file_url(std::string_view base, std::string_view relative_path) {
  return std::string(base) + "/files/" + encoded_path(relative_path);
}

std::string blocks_url(std::string_view base, std::string_view relative_path) {
  return std::string(base) + "/blocks/" + encoded_path(relative_path);
}

namespace {

// with_digest writes this and is_digest_address looks for it, so both must keep using the same
// text.
constexpr std::string_view DIGEST_QUERY = "?sha256=";

std::string with_digest(std::string url, std::string_view sha256) {
  // Only a well-formed digest names a stored file; anything else would ask an
  // origin for an entry it cannot have.
  if (is_lower_hex(sha256, 64)) {
    url += DIGEST_QUERY;
    url += sha256;
  }
  return url;
}

}  // namespace

std::string file_url(std::string_view base, std::string_view relative_path, std::string_view sha256) {
  return with_digest(file_url(base, relative_path), sha256);
}

std::string blocks_url(std::string_view base, std::string_view relative_path, std::string_view sha256) {
  return with_digest(blocks_url(base, relative_path), sha256);
}

// Looks at the position and length of the tail, 8 + 64 = 72 characters, and not at whether those
// 64 are hex digits. A "?" in a file name cannot be mistaken for the query in URLs built here,
// because percent_encode turns it into "%3F".
bool is_digest_address(std::string_view url) {
  const auto at = url.rfind(DIGEST_QUERY);
  return at != std::string_view::npos && url.size() - at == DIGEST_QUERY.size() + 64;
}

// The name is encoded as one component, so a slash in it becomes "%2F" and does not lead into a
// subfolder.
std::string launcher_url(std::string_view base, std::string_view file_name) {
  return std::string(base) + "/launcher/" + percent_encode(file_name);
}

Result<ContentServerConnection> connect_content_server(const ContentClient& client, const LauncherSettings& settings,
                                                       const PublisherTrust& trust) {
  return connect_content_server(client, candidate_bases(settings), trust);
}

namespace {

// Takes the signature as a fetch result and not as text, so a download that failed earlier becomes
// a refusal here and the caller needs no separate branch for it.
Result<AcceptedDocument> check_fetched_signature(const PublisherTrust& trust, std::string_view name,
                                                 std::string_view document, const Result<std::string>& signature) {
  if (!signature) return fail("нет подписи (" + signature.error() + ")");
  return check_signed_document(trust, name, document, *signature);
}

}  // namespace

Result<AcceptedDocument> fetch_signature_and_check(const ContentClient& client, const PublisherTrust& trust,
                                                   const std::string& url, std::string_view name,
                                                   std::string_view document) {
  return check_fetched_signature(trust, name, document,
                                 get_text(client, url + std::string(SIGNATURE_SUFFIX), minisign::MAX_SIGNATURE_FILE));
}

// Each refused base leaves one line in `records`, and these lines make up the final error if no
// base is accepted. Documents of different bases are never mixed: the manifest, signatures,
// configuration and file list of a connection all come from the base it names.
Result<ContentServerConnection> connect_content_server(const ContentClient& client,
                                                       const std::vector<std::string>& bases,
                                                       const PublisherTrust& trust) {
  std::vector<std::string> records;
  // Set when a base answered but its signed data was refused; it decides which error is returned
  // at the end.
  bool signature_refused = false;
  // A proxy that wants a sign-in is the player's to sort out: its text leads the
  // error and its code goes with it; the bases it refused are named shortly.
  std::optional<Error> proxy_refusal;
  // Keeps the full text of the first proxy refusal only; further ones add just their short "HTTP
  // 407" line.
  const auto unreachable = [&](const std::string& base, const Error& error) {
    if (error.code != ErrorCode::ProxyAuthRequired) return records.push_back(base + ": " + error.text);
    records.push_back(base + ": HTTP 407");
    if (!proxy_refusal) proxy_refusal = error;
  };
  for (const std::string& base : bases) {
    // Asked alone and first, so a dead base costs one request and not the whole batch below.
    if (auto health = check_health(client, base); !health) {
      unreachable(base, health.failure());
      continue;
    }
    // The manifest, the list of files and, with signatures required, their
    // signatures and the configuration with its signature are asked for at once
    // (a connection each): one round trip to the mirror instead of six. They are
    // judged in the same order as before; what a refused base did not need is
    // simply dropped.
    struct Asked {
      std::string url;
      std::uint64_t limit;
    };
    const auto document = [&](std::string_view name) { return Asked{api_url(base, name), MAX_DOCUMENT_BYTES}; };
    const auto signature = [&](std::string_view name) {
      return Asked{api_url(base, name) + std::string(SIGNATURE_SUFFIX), minisign::MAX_SIGNATURE_FILE};
    };
    // The order here and in the loop below must match the enum that follows, since its values
    // index `texts`. Without required signatures just the first two entries exist, so the other
    // enum values may be used only under `trust.required`.
    std::vector<Asked> asked{document("manifest"), document("files")};
    if (trust.required)
      for (Asked a : {signature("manifest"), signature("files"), document("config"), signature("config")})
        asked.push_back(std::move(a));
    enum { kManifest, kFiles, kManifestSignature, kFilesSignature, kConfig, kConfigSignature };
    std::vector<Result<std::string>> texts;
    // One worker for each request, so none waits for another to finish. `texts` is filled by
    // appending, so texts[i] belongs to asked[i] only as long as the results are handed over in
    // index order.
    ordered_parallel<Result<std::string>>(
        asked.size(), static_cast<unsigned>(asked.size()),
        [&](std::size_t i) { return get_text(client, asked[i].url, asked[i].limit); },
        [&](std::size_t, Result<std::string>& text) {
          texts.push_back(std::move(text));
          return true;
        });
    auto& manifest = texts[kManifest];
    if (!manifest) {
      unreachable(base, manifest.failure());
      continue;
    }
    if (blank(manifest.value())) {
      records.push_back(base + ": пустой manifest");
      continue;
    }
    ContentServerConnection connection;
    connection.base = base;
    connection.manifest = std::move(manifest.value());
    std::vector<AcceptedDocument> accepted;
    if (trust.required) {
      // Both documents of one base, both signed, or the base does not count.
      auto manifest_signed =
          check_fetched_signature(trust, MANIFEST_DOCUMENT, connection.manifest, texts[kManifestSignature]);
      if (!manifest_signed) {
        records.push_back(base + ": manifest: " + manifest_signed.error());
        signature_refused = true;
        continue;
      }
      auto& config = texts[kConfig];
      // A configuration that could not be fetched drops the base but does not set
      // `signature_refused`: nothing was checked and found wrong, so it counts as a connection
      // problem.
      if (!config) {
        records.push_back(base + ": config: " + config.error());
        continue;
      }
      auto config_signed = check_fetched_signature(trust, CONFIG_DOCUMENT, *config, texts[kConfigSignature]);
      if (!config_signed) {
        records.push_back(base + ": config: " + config_signed.error());
        signature_refused = true;
        continue;
      }
      // Collected here but not yet remembered, because the file list can still get this base
      // refused.
      accepted = {*manifest_signed, *config_signed};
      connection.manifest_published_at = manifest_signed->timestamp;
      connection.config = std::move(*config);
    }
    auto& files = texts[kFiles];
    if (files) {
      if (trust.required) {
        auto files_signed = check_fetched_signature(trust, FILE_LIST_DOCUMENT, *files, texts[kFilesSignature]);
        if (!files_signed) {
          records.push_back(base + ": files: " + files_signed.error());
          signature_refused = true;
          continue;
        }
        accepted.push_back(*files_signed);
      }
      auto list = read_file_list(*files);
      // The list names the SHA-256 of the manifest it was made for. Comparing it with the digest
      // of the manifest just received catches a pair in which each document is validly signed but
      // they belong to different publications.
      auto digest = text_sha256(connection.manifest);
      if (list && digest && list->manifest_sha256 == *digest) {
        connection.files = std::move(*list);
      } else if (trust.required) {
        records.push_back(base + ": files: " + (!list     ? list.error()
                                                : !digest ? digest.error()
                                                          : std::string("список файлов от другого manifest")));
        signature_refused = true;
        continue;
      }
      // Without publisher keys a list that does not fit the manifest (a server
      // that answers every address with a page, a publication under way) is
      // left unused: the files are checked by their MD5 as before.
    } else if (trust.required && was_accepted(trust, FILE_LIST_DOCUMENT)) {
      // Once a publisher served the list, a mirror without it is refused as
      // one without a signature is.
      records.push_back(base + ": files: нет списка файлов (" + files.error() + ")");
      signature_refused = true;
      continue;
    }
    // Runs after the last check, so a refused base leaves no trace in the rollback memory. A
    // failure to store it does not undo the connection; it is passed on as a warning.
    if (auto remembered = remember_accepted(trust, accepted); !remembered)
      connection.memory_warning = remembered.error();
    return connection;
  }
  std::string joined;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) joined += " | ";
    joined += records[i];
  }
  // A signature refusal outranks a proxy refusal, and both outrank the plain connection error. If
  // one base had a bad signature and another wanted a proxy sign-in, the signature message is
  // returned, with both reasons in `joined`.
  if (signature_refused) return fail("Данные сервера обновлений не прошли проверку подписи. " + joined);
  if (proxy_refusal)
    return fail(proxy_refusal->text + " Нет связи с сервером обновлений. " + joined, ErrorCode::ProxyAuthRequired);
  return fail("Нет связи с сервером обновлений. " + joined);
}

Status check_health(const ContentClient& client, std::string_view base) {
  auto health = client.http->send(HttpRequest{HttpMethod::Get, api_url(base, "health"), {}, HEALTH_TIMEOUT});
  if (!health) return health.failure();
  const int status = health.value()->status();
  if (!is_success(status)) return fail("health HTTP " + http_status_text(status));
  // The body is ignored; dropping the response ends the request.
  return {};
}

// With publisher keys the connection already holds the text whose signature was checked, and that
// copy must be used: a second request could bring a different text that nothing has verified.
Result<std::string> fetch_config_text(const ContentClient& client, const ContentServerConnection& connection) {
  if (connection.config) return *connection.config;
  return get_text(client, api_url(connection.base, "config"));
}

// 404 gets its own code so that callers can tell a missing file from a server that failed in some
// other way.
ErrorCode http_error_code(int status) { return status == 404 ? ErrorCode::NotOnServer : ErrorCode::Other; }

// Makes one try and has no retry of its own. An empty body counts as success unless a non-zero
// length was announced, so a caller that needs content must check for it, as
// connect_content_server does with the manifest.
Result<std::string> get_text(const ContentClient& client, const std::string& url, std::uint64_t limit) {
  auto response = client.http->send(HttpRequest{HttpMethod::Get, url, document_headers(), {}});
  if (!response) return fail("Нет связи: " + response.error(), response.code());
  auto& r = *response.value();
  if (!is_success(r.status()))
    return fail("Сервер вернул HTTP " + http_status_text(r.status()), http_error_code(r.status()));
  bool longer = false;
  auto read = r.read_at_most(limit, longer);
  if (!read) return fail("Пустой ответ сервера: " + read.error(), read.code());
  if (longer) return fail("Ответ сервера больше " + std::to_string(limit) + " байт");
  std::string& body = *read;
  // A server may announce no length; the comparison is then skipped and a cut can only show up as
  // a read error.
  const auto announced = r.content_length();
  // A document cut short is never taken for the whole one.
  if (announced && *announced != body.size())
    return fail("Пустой ответ сервера: connection closed after " + std::to_string(body.size()) + " of " +
                std::to_string(*announced) + " bytes");
  return std::move(body);
}

std::optional<std::uint64_t> head_length(const ContentClient& client, const std::string& url) {
  const auto version = head_version(client, url);
  if (!version) return std::nullopt;
  return version->length;
}

// Folds a failed request and an answer without a usable version into the same empty result;
// callers that must tell them apart use ask_version.
std::optional<FileVersion> head_version(const ContentClient& client, const std::string& url) {
  auto version = ask_version(client, url);
  if (!version) return std::nullopt;
  return *version;
}

// There are three outcomes: a failure when the request itself did not go through, an empty
// optional when the server answered with a non-2xx status or with a missing or zero length, and
// otherwise the version.
Result<std::optional<FileVersion>> ask_version(const ContentClient& client, const std::string& url) {
  auto response = client.http->send(
      HttpRequest{HttpMethod::Head, url, {{"Connection", "close"}, {"Cache-Control", "no-cache"}}, {}});
  if (!response) return response.failure();
  if (!is_success(response.value()->status())) return std::optional<FileVersion>{};
  const auto length = response.value()->content_length();
  if (!length || *length == 0) return std::optional<FileVersion>{};
  return std::optional<FileVersion>(version_of(**response, *length));
}

namespace {

// `too_long` tells the caller that asking again cannot help.
Result<std::string> fetch_bytes_once(const ContentClient& client, const std::string& url, std::uint64_t limit,
                                     bool& too_long) {
  auto response = client.http->send(HttpRequest{
      HttpMethod::Get,
      url,
      {{"Connection", "close"}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}},
      {}});
  if (!response) return response.failure();
  auto& r = *response.value();
  if (!is_success(r.status())) return http_status_failure(client, url, r);
  auto read = r.read_at_most(limit, too_long);
  if (!read) return fail("обрыв загрузки: " + read.error(), read.code());
  if (too_long) return fail("файл больше " + std::to_string(limit) + " байт");
  std::string& body = *read;
  // Stricter than get_text, since an empty body is an error here. An announced length of 0 beside
  // a body that has bytes is ignored, while 700 bytes received of 1000 announced is reported as a
  // cut file.
  const auto announced = r.content_length();
  if (body.empty()) return fail("пустой ответ сервера");
  if (announced && *announced != 0 && body.size() != *announced)
    return fail("файл обрезан: получено " + std::to_string(body.size()) + " из " + std::to_string(*announced) +
                " байт");
  return std::move(body);
}

}  // namespace

// Every failure except an oversized answer is tried again, and each try fetches the file from its
// first byte. There is no pause after the last try, and the error returned is that of the latest
// one.
Result<std::string> get_bytes_with_retries(const ContentClient& client, const std::string& url, std::uint64_t limit) {
  Error last_error = fail("unknown download error");
  for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
    bool too_long = false;
    auto bytes = fetch_bytes_once(client, url, limit, too_long);
    if (bytes) return bytes;
    last_error = bytes.failure();
    if (too_long) break;
    if (attempt < DOWNLOAD_ATTEMPTS) client.sleep(pause_after_try(client, attempt, url));
  }
  return last_error;
}

// Text that is not JSON is an error, but valid JSON of an unexpected shape is not: a top-level
// value other than an object gives an empty configuration, and fields of the wrong type are passed
// over.
Result<RemoteConfig> read_remote_config(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  RemoteConfig config;
  if (!doc.is_object()) return config;
  // The presence of the key is what sets `config.launcher`. A "launcher" that is not an object
  // still yields a release, with its fields left at their defaults, so callers must check the
  // fields and not just the optional.
  if (auto it = doc.find("launcher"); it != doc.end()) {
    LauncherRelease release;
    if (it->is_object()) {
      if (auto v = it->find("version"); v != it->end() && v->is_string()) release.version = v->get<std::string>();
      if (auto f = it->find("file"); f != it->end() && f->is_string()) release.file = f->get<std::string>();
      // Lower-cased so that a digest published in capitals compares equal to one written in lower
      // case.
      if (auto m = it->find("md5"); m != it->end() && m->is_string()) {
        release.md5 = ascii_lower(m->get_ref<const std::string&>());
      }
    }
    config.launcher = std::move(release);
  }
  if (auto it = doc.find("clearBeforeUpdate"); it != doc.end() && it->is_array()) {
    // An entry that is not a string or that check_manifest_path refuses is skipped, and the rest
    // still count. What is stored is the path returned by that check, not the raw text of the
    // document.
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      auto checked = check_manifest_path(element.get_ref<const std::string&>());
      if (checked) config.clear_before_update.push_back(std::move(checked.value()));
    }
  }
  return config;
}

std::optional<LauncherRelease> launcher_release(const RemoteConfig& config) { return config.launcher; }

std::vector<std::string> clear_before_update(const RemoteConfig& config) { return config.clear_before_update; }

}  // namespace kest
