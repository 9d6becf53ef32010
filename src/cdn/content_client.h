// The content server: mirrors and their base URLs, the endpoints, the shared
// blocking client of a run, and the remote configuration document.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cdn/file_list.h"
#include "cdn/file_version.h"
#include "cdn/retry.h"
#include "common/cancel.h"
#include "common/result.h"
#include "core/publisher_trust.h"
#include "core/settings.h"
#include "platform/http.h"
#include "platform/open_folder.h"

namespace kest {

// Whether a server answers one request for several byte ranges with those ranges
// (Several), sends the whole file instead (SingleOnly), or has not been asked.
enum class RangeSupport : std::uint8_t { Unknown, Several, SingleOnly };

// What a run learned of each server it fetched ranges from, by the origin of
// the URLs ("scheme://host:port"): a mirror that refused a request for several
// ranges is asked for one range a request for the rest of the run, while
// another mirror is still asked as it answers.
class RangeMemory {
 public:
  RangeSupport of(std::string_view url) const;
  void learn(std::string_view url, RangeSupport support);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RangeSupport, std::less<>> known_;
};

// One blocking HTTP client per run. Copies share the same connection pool and
// may be used from several threads at once (the range-part workers do).
struct ContentClient {
  std::shared_ptr<platform::HttpClient> http;
  // Every pause between attempts goes through here; the default sleeps the
  // calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where in its range each pause between attempts falls: a number in [0, 1)
  // at random (cdn/retry.h). Empty: 0.5, the growing pauses exactly.
  std::function<double()> jitter;
  // The waits busy servers asked for, taken by the pauses between tries.
  std::shared_ptr<ServerWaits> server_waits = std::make_shared<ServerWaits>();
  // Starts a worker of a ranged download; throws std::system_error when the
  // system refuses a thread (as std::thread does). Empty: std::thread.
  std::function<std::thread(std::function<void()>)> start_thread;
  // The clock that download speeds are measured with. Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The run's cancel request: a download stops at the next chunk it receives and
  // gives cancelled_error(), leaving no temporary file and the destination as
  // it was.
  CancelToken cancel;
  // With publisher keys: passes a file's block index (manifest path, bytes) only
  // when a signed list of indexes names it, before a delta download uses it.
  // Empty: indexes are used as served (the whole file's MD5 is checked before
  // the file is placed either way).
  std::function<Status(const std::string& path, std::string_view index)> check_block_index;
  // The listed SHA-256 of a file's block index (manifest path), which the
  // index is then asked for by (blocks_url with a digest). Empty, or an empty
  // answer: the plain address.
  std::function<std::string(const std::string& path)> block_index_sha256;
  // The elevated run's way into the game folder: opens the folder a file goes
  // into (its path), made where missing, one name at a time from the game
  // folder, never through a link (an error, ErrorCode::LinkInPath for a link,
  // ends the file's download at once with nothing touched). With it, a checked
  // file is copied into a new file in that opened folder, checked as it is
  // written and renamed into place through the same folder (see place_checked):
  // what the helper places is never a file in a folder the player can write,
  // it takes the permissions of its own folder, and no folder swapped on the
  // way meanwhile can carry it elsewhere. Empty: folders are made and the
  // checked temporary is moved by path.
  std::function<Result<std::shared_ptr<const platform::OpenFolder>>(const std::filesystem::path& folder)>
      destination_folder;
  // Called after a file is checked and before it is put in place, with the
  // temporary file and the file that is about to be placed (the same one
  // unless staged beside the destination, in the folder already opened).
  // Tests hold that moment open here.
  std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& checked)> before_placing;
  // What the run learned of its servers, shared by all copies of the client:
  // whether each answers a request for several byte ranges.
  std::shared_ptr<RangeMemory> several_ranges = std::make_shared<RangeMemory>();
  // The run's wait for its mirror after tries that could not reach it, with
  // its one bound, shared by all copies of the client (cdn/retry.h).
  std::shared_ptr<NetworkWait> network_wait = std::make_shared<NetworkWait>();
  // Hears, on the thread that waits, that it begins to wait for the network
  // (true) and that the wait is over (false), whatever ended it.
  std::function<void(bool waiting)> network_waiting;
};

inline constexpr std::chrono::milliseconds HEALTH_TIMEOUT{6000};

// The most bytes of a document (manifest, configuration, list of block indexes)
// read before anything checks it. The manifest is the largest: one path and its
// 32-digit MD5 per file, some 100 bytes an entry, so the game client with its
// plugins (a few thousand files) takes well under 1 MiB. 64 MiB holds more than
// half a million entries, far beyond any real client, and still bounds what a
// hostile mirror can make a launcher hold in memory.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 64ull * 1024 * 1024;
// The most bytes of an offered launcher build: one static executable of some
// 10 to 20 MiB; 256 MiB leaves room for any growth.
inline constexpr std::uint64_t MAX_LAUNCHER_BUILD_BYTES = 256ull * 1024 * 1024;
inline constexpr int DOWNLOAD_ATTEMPTS = 8;
// The pause after failed attempt n (1-based) is about n times this, spread at
// random (pause_after_try in cdn/retry.h), and longer when the server asked.
inline constexpr std::chrono::milliseconds RETRY_PAUSE_STEP{600};

// The run's client: user agent "KestLauncher/{version}", connect timeout 20 s,
// whole request 600 s, 60 s without a byte ends a request, at most 10
// redirects. The error is the library's text.
Result<ContentClient> build_content_client(std::string_view launcher_version);

// The base URLs of one mirror, in the order they are tried.
std::vector<std::string> mirror_bases(Mirror mirror);
// The selected mirror's bases, then the other mirror's, without repeats.
std::vector<std::string> candidate_bases(const LauncherSettings& settings);

// "{base}/api/{name}" with "health", "manifest", "config" or "blocks".
std::string api_url(std::string_view base, std::string_view name);
// "{base}/files/{path}", each name component of the path percent-encoded.
std::string file_url(std::string_view base, std::string_view relative_path);
// The file's digest address: "{base}/files/{path}?sha256={sha256}" when the
// publisher's list gives its SHA-256 (64 lower-case hex digits), else the plain
// form above. An origin with a store of past releases serves exactly those
// bytes there, or 404 once it no longer has them; a plain static server
// ignores the query and serves the path.
std::string file_url(std::string_view base, std::string_view relative_path, std::string_view sha256);
// "{base}/blocks/{path}": the block index of a file, the path encoded as for file_url.
std::string blocks_url(std::string_view base, std::string_view relative_path);
// "{base}/blocks/{path}?sha256={sha256}" when the list of indexes gives the
// index's SHA-256, else the plain form.
std::string blocks_url(std::string_view base, std::string_view relative_path, std::string_view sha256);
// Whether a URL asks for bytes by their digest (what a 404 means differs).
bool is_digest_address(std::string_view url);
// "{base}/launcher/{file}", the whole file name encoded as one component.
std::string launcher_url(std::string_view base, std::string_view file_name);
// Letters, digits and "-._~" pass; every other byte becomes "%XX" (upper case).
std::string percent_encode(std::string_view component);

struct ContentServerConnection {
  std::string base;      // used for every later request of the run
  std::string manifest;  // the manifest text as sent (not trimmed)
  // With publisher keys: the configuration, checked together with the manifest.
  // Without: nothing; the caller fetches "/api/config" itself.
  std::optional<std::string> config;
  // The server's list of files with their lengths and SHA-256, published with
  // this manifest (its digest checked); with publisher keys, signed. Nothing
  // when the server has none and none is required.
  std::optional<FileList> files;
  // With publisher keys: why the publication times just accepted could not be
  // remembered (the rollback memory cannot be written). The connection holds
  // all the same; the caller reports it.
  std::optional<std::string> memory_warning;
  // With publisher keys: the manifest's accepted publication time.
  std::optional<std::uint64_t> manifest_published_at;
};

// The first base whose health probe answers 2xx and whose manifest is not blank.
// The list of files ("/api/files") is asked for with the manifest and used when
// it is readable and published with that manifest. With publisher keys it must
// also be signed as "files.json", and a list that is not so is refused with the
// base ("{base}: files: {reason}"); a base without one is taken as before,
// unless the keys' memory holds an accepted list: such a base is refused
// ("{base}: files: нет списка файлов ({})"), so that no mirror can drop the
// strong digests once a publisher has served them. Without keys a list that
// does not fit is left unused.
// With publisher keys (`trust.required`) the base must also serve the manifest
// and the configuration each with a valid signature ("{document}.minisig");
// the accepted publication times are then remembered. A failed base gives a
// record "{base}: {reason}", or "{base}: manifest: {reason}" and
// "{base}: config: {reason}" for the signed documents, with "нет подписи ({})"
// or the reasons of check_signed_document. Error: "Нет связи с сервером
// обновлений. {}" with the records joined by " | "; when a signature was what
// failed, "Данные сервера обновлений не прошли проверку подписи. {}" instead.
// When a proxy asked for a sign-in, its text (platform::proxy_sign_in_error)
// comes first, that base's record is "{base}: HTTP 407", and the error carries
// ErrorCode::ProxyAuthRequired.
Result<ContentServerConnection> connect_content_server(const ContentClient& client, const LauncherSettings& settings,
                                                       const PublisherTrust& trust);
Result<ContentServerConnection> connect_content_server(const ContentClient& client,
                                                       const std::vector<std::string>& bases,
                                                       const PublisherTrust& trust);

// One GET of "{base}/api/health" within HEALTH_TIMEOUT: whether the mirror
// answers. The request's error when no answer came, with its code (NoConnection
// for a server that could not be reached); "health HTTP {status}" for an answer
// other than 2xx.
Status check_health(const ContentClient& client, std::string_view base);

// The remote configuration's text: the checked one the connection holds, else
// one GET of "{base}/api/config" (errors: get_text's).
Result<std::string> fetch_config_text(const ContentClient& client, const ContentServerConnection& connection);

// Fetches "{url}.minisig" (at most minisign::MAX_SIGNATURE_FILE bytes) and
// checks it for `document` published as `name`. Errors: "нет подписи ({})" with
// get_text's error, check_signed_document's.
Result<AcceptedDocument> fetch_signature_and_check(const ContentClient& client, const PublisherTrust& trust,
                                                   const std::string& url, std::string_view name,
                                                   std::string_view document);

// What kind of failure a server's answer with this HTTP status is: NotOnServer
// for 404, Other for any other.
ErrorCode http_error_code(int status);

// One GET of a document of at most `limit` bytes. Errors: "Нет связи: {}" (with
// the request's code),
// "Сервер вернул HTTP {}" (its code from http_error_code), "Пустой ответ
// сервера: {}", and "Ответ сервера больше {limit} байт" as soon as the
// announced length or the bytes received exceed the limit (an endless body
// ends there).
Result<std::string> get_text(const ContentClient& client, const std::string& url,
                             std::uint64_t limit = MAX_DOCUMENT_BYTES);

// The announced, exact, non-zero length from a HEAD answered 2xx; nothing otherwise.
std::optional<std::uint64_t> head_length(const ContentClient& client, const std::string& url);
// The same HEAD, with the validators of its answer: what a kept part of the file
// may be completed from. Nothing where head_length gives nothing.
std::optional<FileVersion> head_version(const ContentClient& client, const std::string& url);
// head_version telling a request that got no answer from one that did: the
// request's error (with its code) then, and nothing only for an answer that
// names no version.
Result<std::optional<FileVersion>> ask_version(const ContentClient& client, const std::string& url);

// A whole body of at most `limit` bytes into memory, up to eight attempts with
// pauses of about 0.6 s, 1.2 s, … 4.2 s between them (pause_after_try). The error is that of the last
// attempt, with its code; a body longer than the limit ("файл больше {limit}
// байт", as soon as the announced length or the bytes received say so) is not
// asked for again.
Result<std::string> get_bytes_with_retries(const ContentClient& client, const std::string& url,
                                           std::uint64_t limit = MAX_LAUNCHER_BUILD_BYTES);

// The "launcher" section of the remote configuration.
struct LauncherRelease {
  std::string version = "0";
  std::string file = "kestlauncher.exe";
  std::optional<std::string> md5;  // lower-cased

  bool operator==(const LauncherRelease&) const = default;
};

// The remote configuration document at /api/config, reduced to what is used.
struct RemoteConfig {
  std::optional<LauncherRelease> launcher;
  std::vector<std::string> clear_before_update;  // checked, normalized paths
};

// Error: the JSON reader's text. A document that is not an object has neither member.
Result<RemoteConfig> read_remote_config(std::string_view text);
std::optional<LauncherRelease> launcher_release(const RemoteConfig& config);
std::vector<std::string> clear_before_update(const RemoteConfig& config);

}  // namespace kest
