// Publishing a game folder as a content root that the launcher updates from.
//
// Layout of the content root (ROOT):
//   ROOT/files/...           the game files (hard links or copies)
//   ROOT/blocks/...          a block index for every file of at least 1 MiB, under
//                            the file's own path (format: cdn/block_index.h)
//   ROOT/launcher/NAME       the offered launcher build, when one is given
//   ROOT/manifest.json       served as /api/manifest: path -> MD5
//   ROOT/config.json         served as /api/config: clearBeforeUpdate, launcher
//   ROOT/blocks.json         served as /api/blocks: path -> SHA-256 of its block index
//   ROOT/files.json          served as /api/files: path -> size and SHA-256, and the
//                            SHA-256 of the manifest it was published with (cdn/file_list.h)
//   ROOT/health.txt          served as /api/health
//   ROOT/manifest.json.minisig, ROOT/config.json.minisig, ROOT/blocks.json.minisig,
//   ROOT/files.json.minisig, ROOT/launcher/NAME.minisig
//                            minisign signatures (with a signing key), served
//                            as /api/manifest.minisig, /api/config.minisig,
//                            /api/blocks.minisig, /api/files.minisig and
//                            /launcher/NAME.minisig
//   ROOT/store/XX/HASH       the bytes of every file and block index of the kept
//                            releases under their SHA-256 (XX its first two digits),
//                            served for /files/PATH?sha256=HASH and
//                            /blocks/PATH?sha256=HASH
//   ROOT/releases.json       which store entries each kept release uses, and how
//                            many releases are kept
//   ROOT/nginx-server.conf   a server block serving all of the above
//   ROOT/.kest-publish       marks the folder as ours, so a later publish may replace it;
//                            remembers the listen address ("listen ADDR:PORT" line)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/minisign.h"

namespace kest::publish {

struct Options {
  std::filesystem::path game_dir;
  std::filesystem::path out;
  std::optional<std::filesystem::path> launcher;  // a launcher build to offer
  std::string launcher_version;                   // required with `launcher`
  std::string launcher_name;                      // file name under /launcher/; default: the build's name
  std::optional<std::vector<std::string>> clear;  // clearBeforeUpdate; kept from an earlier config when absent
  // Where nginx listens; when absent, what the earlier publish of `out` used,
  // else DEFAULT_LISTEN.
  std::optional<std::string> listen;
  std::optional<std::string> server_root;         // the root as nginx sees it; default: `out`, absolute
  bool copy = false;                              // copy instead of hard-linking
  std::optional<minisign::SecretKey> sign_key;    // signs manifest, configuration and launcher build
  std::optional<std::uint64_t> signed_at;         // publication time in the signatures; default: now
  // A root signed with another key is re-signed with `sign_key` only when this
  // is a rotation (the players' launcher build lists both keys).
  bool rotate_key = false;
  // A signed root is published without signatures only when asked for.
  bool allow_unsigned = false;
  // How many releases the store keeps (this one included); when absent, what the
  // earlier publish of `out` kept, else DEFAULT_KEEP.
  std::optional<unsigned> keep;
};

inline constexpr unsigned DEFAULT_KEEP = 3;
inline constexpr unsigned MAX_KEEP = 1000;

inline constexpr const char* DEFAULT_LISTEN = "127.0.0.1:9080";

struct Progress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

struct Summary {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> left_out;  // the player's own paths (local-only; folders end in "/"), never published
  std::vector<std::string> logs;      // logs and crash files a played client writes, never published
  std::string listen;                 // where the server block listens
  std::string rotated_from;           // the key id of the signatures a rotation replaced
  std::uint64_t copied = 0;     // files copied because a hard link was not possible (or --copy)
  std::uint64_t indexed = 0;    // files with a block index
  std::uint64_t store_added = 0;    // store entries this publish wrote
  std::uint64_t store_removed = 0;  // store entries no kept release uses any more, removed
  std::uint64_t store_entries = 0;  // store entries after the publish
  unsigned releases_kept = 0;       // releases the store holds, this one included
  std::vector<std::string> warnings;
};

// The relative paths that would be published, in manifest order, or the first
// reason the folder cannot be published as it is. `left_out` receives the
// local-only paths found (a folder with a trailing "/"), `logs` the files that
// is_client_log names, both sorted.
Result<std::vector<std::string>> collect_files(const std::filesystem::path& game_dir, std::vector<std::string>& left_out,
                                               std::vector<std::string>& logs, std::vector<std::string>& warnings);

// Whether a relative path is a log or crash file that a played client writes
// into its folder: Unity's "output_log.txt", "Player.log" and "Player-prev.log",
// BepInEx's "LogOutput.log" and "ErrorLog.log" (in any folder), and crash dumps
// ("*.dmp", "*.mdmp"). Names are compared without regard to ASCII letter case.
bool is_client_log(const std::string& path);

// The key id (as minisign prints it) of the signatures an earlier publish left
// in `root`, nothing when it holds none that can be read.
std::optional<std::string> root_signing_key(const std::filesystem::path& root);

// The listen address an earlier publish of `root` used, nothing when unknown.
std::optional<std::string> remembered_listen(const std::filesystem::path& root);

// Why a name that Linux allows cannot exist on the players' Windows systems;
// empty when it can.
std::string windows_name_problem(const std::string& component);

// "ADDRESS:PORT" with an IPv4 address, a host name or "[IPv6]"; error text otherwise.
Status check_listen(const std::string& listen);

// The nginx server block for a content root at `root` (as nginx sees it).
Result<std::string> nginx_server_block(const std::string& listen, const std::string& root);

// Where a store entry lies below the content root: "store/XX/HASH". `sha256` is
// 64 lower-case hexadecimal digits.
std::string store_entry_path(const std::string& sha256);

// Whether `text` is 64 lower-case hexadecimal digits.
bool is_sha256_text(std::string_view text);

// One release as the store remembers it.
struct StoreRelease {
  std::string manifest_sha256;       // the SHA-256 of its manifest.json
  std::uint64_t published = 0;       // Unix seconds
  std::vector<std::string> entries;  // the SHA-256 of each file and block index, sorted, no repeats
  bool operator==(const StoreRelease&) const = default;
};

struct StoreRecord {
  unsigned keep = DEFAULT_KEEP;
  std::vector<StoreRelease> releases;  // the oldest first
};

// releases.json: reading refuses anything that is not exactly what
// encode_store_record writes (a digest that is not 64 lower hex, a keep of 0).
Result<StoreRecord> read_store_record(std::string_view text);
std::string encode_store_record(const StoreRecord& record);

// The record after publishing `release`: appended (or replacing the newest
// when it uses exactly the same entries, a publish of the same files), then
// only the newest `keep` releases.
StoreRecord next_store_record(StoreRecord record, StoreRelease release, unsigned keep);

// Options of a caching edge in front of an origin (kest-publish --edge-config).
struct EdgeOptions {
  std::string origin;                                  // "http://HOST[:PORT]" or "https://…"
  std::string listen = "0.0.0.0:9080";                 // where the edge listens
  std::string cache_dir = "/var/cache/nginx/kest-edge";
  std::string cache_size = "50g";                      // nginx size: digits and k, m or g
};

// The nginx configuration of a caching edge: a proxy_cache_path line and a
// server block, both for the http {} block of nginx.conf.
Result<std::string> nginx_edge_config(const EdgeOptions& options);

// Whether `signed_at` (Unix seconds) may be written into signatures on a
// machine whose clock says `now`. A launcher remembers the newest publication
// time it accepted and refuses anything older, so one publication dated far
// ahead locks every player out of each later one until that time comes. Refused:
// a time more than a day (SIGNED_AT_LEAD) ahead of `now`, with its own text when
// it is a time in milliseconds (twelve digits or more, and its thousandth part
// is not ahead).
inline constexpr std::uint64_t SIGNED_AT_LEAD = 24 * 60 * 60;
Status check_signed_at(std::uint64_t signed_at, std::uint64_t now);

// Publishes; `progress` is called after every file. Refuses a --signed-at that
// check_signed_at refuses, before anything is written.
Result<Summary> publish(const Options& options, const std::function<void(const Progress&)>& progress);

}  // namespace kest::publish
