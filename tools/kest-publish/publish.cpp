#include "publish.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cdn/block_digests.h"
#include "cdn/file_list.h"
#include "common/text_case.h"
#include "common/utf8.h"
#include "cdn/block_index.h"
#include "core/manifest.h"
#include "core/md5.h"
#include "core/publisher_trust.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kest::publish {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = ".kest-publish";
constexpr const char* kStoreRecord = "releases.json";

std::string err(const std::error_code& ec) { return platform::error_text(ec); }

Status make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot create " + path_utf8(folder) + ": " + err(ec));
  return {};
}

// Places `source` at `target`: a hard link when allowed and possible, a copy otherwise.
Result<bool> place(const fs::path& source, const fs::path& target, bool copy) {
  std::error_code ec;
  if (!copy) {
    fs::create_hard_link(source, target, ec);
    if (!ec) return false;
  }
  ec.clear();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy " + path_utf8(source) + " to " + path_utf8(target) + ": " + err(ec));
  return true;
}

// Swaps `fresh` in as `final_name`: the old tree is renamed aside, then removed.
Status swap_in(const fs::path& fresh, const fs::path& final_name, const fs::path& aside) {
  std::error_code ec;
  if (fs::exists(final_name, ec)) {
    fs::rename(final_name, aside, ec);
    if (ec) return fail("cannot move " + path_utf8(final_name) + " aside: " + err(ec));
  }
  fs::rename(fresh, final_name, ec);
  if (ec) return fail("cannot rename " + path_utf8(fresh) + " to " + path_utf8(final_name) + ": " + err(ec));
  fs::remove_all(aside, ec);  // a leftover is removed by the next publish
  return {};
}

std::string nginx_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

// The block index of the file as it will be served, written beside the others.
// Writes the index and gives its SHA-256 for the list of indexes.
Result<std::string> write_block_index(const fs::path& file, const fs::path& index_path) {
  auto source = open_file_source(file);
  if (!source) return fail(source.error());
  auto index = build_block_index(**source);
  if (!index) return fail(index.error());
  if (auto ok = make_folder(index_path.parent_path()); !ok) return fail(ok.error());
  const std::string bytes = encode_block_index(*index);
  if (auto w = platform::write_file_replacing(index_path, bytes); !w)
    return fail("cannot write " + path_utf8(index_path) + ": " + w.error());
  return block_index_digest(bytes);
}

// A signature file for `text` published as `name`, checked with the key's public
// half before it is written (as minisign itself does).
Result<std::string> signature_for(std::string_view text, std::string_view name, const minisign::SecretKey& key,
                                  std::uint64_t at) {
  std::string signature = minisign::sign(text, key, minisign::make_trusted_comment(at, name));
  if (auto checked = minisign::verify(text, signature, {minisign::public_key_of(key)}); !checked)
    return fail(std::string("the signature of ") + std::string(name) + " does not verify: " + checked.error());
  return signature;
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string store_entry_path(const std::string& sha256) { return "store/" + sha256.substr(0, 2) + "/" + sha256; }

Result<StoreRecord> read_store_record(std::string_view text) {
  StoreRecord record;
  try {
    const auto json = nlohmann::json::parse(text);
    if (!json.is_object() || json.value("format", 0) != 1) return fail("not a record of format 1");
    const auto keep = json.find("keep");
    if (keep == json.end() || !keep->is_number_unsigned() || keep->get<std::uint64_t>() < 1 ||
        keep->get<std::uint64_t>() > MAX_KEEP)
      return fail("\"keep\" is not a number from 1 to " + std::to_string(MAX_KEEP));
    record.keep = keep->get<unsigned>();
    const auto releases = json.find("releases");
    if (releases == json.end() || !releases->is_array()) return fail("no \"releases\" list");
    for (const auto& r : *releases) {
      StoreRelease release;
      if (!r.is_object()) return fail("a release that is not an object");
      const auto manifest = r.find("manifest");
      const auto published = r.find("published");
      const auto entries = r.find("entries");
      if (manifest == r.end() || !manifest->is_string() || !is_sha256_text(manifest->get<std::string>()))
        return fail("a release without the SHA-256 of its manifest");
      if (published == r.end() || !published->is_number_unsigned()) return fail("a release without its time");
      if (entries == r.end() || !entries->is_array()) return fail("a release without its entries");
      release.manifest_sha256 = manifest->get<std::string>();
      release.published = published->get<std::uint64_t>();
      for (const auto& e : *entries) {
        if (!e.is_string() || !is_sha256_text(e.get<std::string>())) return fail("an entry that is not a SHA-256");
        release.entries.push_back(e.get<std::string>());
      }
      std::sort(release.entries.begin(), release.entries.end());
      release.entries.erase(std::unique(release.entries.begin(), release.entries.end()), release.entries.end());
      record.releases.push_back(std::move(release));
    }
  } catch (const std::exception& e) {
    return fail(std::string("not valid JSON (") + e.what() + ")");
  }
  return record;
}

std::string encode_store_record(const StoreRecord& record) {
  nlohmann::json releases = nlohmann::json::array();
  for (const StoreRelease& r : record.releases)
    releases.push_back({{"manifest", r.manifest_sha256}, {"published", r.published}, {"entries", r.entries}});
  const nlohmann::json json{{"format", 1}, {"keep", record.keep}, {"releases", releases}};
  return json.dump(1, ' ', false) + "\n";
}

StoreRecord next_store_record(StoreRecord record, StoreRelease release, unsigned keep) {
  std::sort(release.entries.begin(), release.entries.end());
  release.entries.erase(std::unique(release.entries.begin(), release.entries.end()), release.entries.end());
  // The same files published again (signed anew, another configuration) are
  // the same release: it must not push an older one out of the store.
  if (!record.releases.empty() && record.releases.back().entries == release.entries) record.releases.pop_back();
  record.releases.push_back(std::move(release));
  record.keep = keep;
  if (record.releases.size() > keep)
    record.releases.erase(record.releases.begin(),
                          record.releases.begin() + static_cast<std::ptrdiff_t>(record.releases.size() - keep));
  return record;
}

std::string windows_name_problem(const std::string& component) {
  for (char c : component) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return "it holds a control character";
    if (std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos)
      return std::string("it holds the character ") + c;
  }
  if (!component.empty() && (component.back() == ' ' || component.back() == '.'))
    return "it ends with a space or a dot";
  if (is_reserved_device_name(component)) return "it is a reserved device name";
  return {};
}

bool is_client_log(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string name = ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
  static const char* kNames[] = {"output_log.txt", "player.log", "player-prev.log", "logoutput.log", "errorlog.log"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.ends_with(".dmp") || name.ends_with(".mdmp");
}

std::optional<std::string> root_signing_key(const fs::path& root) {
  const std::string suffix(SIGNATURE_SUFFIX);
  for (std::string_view document : {MANIFEST_DOCUMENT, CONFIG_DOCUMENT, BLOCK_DIGESTS_DOCUMENT, FILE_LIST_DOCUMENT}) {
    auto text = platform::read_file(root / u8path(std::string(document) + suffix));
    if (!text.ok()) continue;
    if (auto signature = minisign::parse_signature(*text); signature.ok())
      return minisign::key_id_text(signature->key_id);
  }
  return std::nullopt;
}

std::optional<std::string> remembered_listen(const fs::path& root) {
  // The marker's "listen" line; a root of an older kest-publish has only its
  // server block to tell.
  const auto value_after = [](const std::string& text, std::string_view prefix,
                              std::string_view end) -> std::optional<std::string> {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      std::string line = text.substr(at, eol - at);
      at = eol + 1;
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      line.erase(0, start);
      if (!line.starts_with(prefix) || !line.ends_with(end)) continue;
      std::string value = line.substr(prefix.size(), line.size() - prefix.size() - end.size());
      if (check_listen(value).ok()) return value;
    }
    return std::nullopt;
  };
  if (auto marker = platform::read_file(root / kMarker); marker.ok())
    if (auto v = value_after(*marker, "listen ", "")) return v;
  if (auto block = platform::read_file(root / "nginx-server.conf"); block.ok())
    if (auto v = value_after(*block, "listen ", ";")) return v;
  return std::nullopt;
}

Result<std::vector<std::string>> collect_files(const fs::path& game_dir, std::vector<std::string>& left_out,
                                               std::vector<std::string>& logs, std::vector<std::string>& warnings) {
  std::error_code ec;
  if (!fs::is_directory(game_dir, ec)) return fail("not a folder: " + path_utf8(game_dir));
  std::vector<std::string> files;
  std::map<std::string, std::string> folded;  // case-folded path -> path
  fs::recursive_directory_iterator it(game_dir, ec), end;
  if (ec) return fail("cannot read " + path_utf8(game_dir) + ": " + err(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot read " + path_utf8(game_dir) + ": " + err(ec));
    const fs::path& p = it->path();
    const fs::path rel = p.lexically_relative(game_dir);
    std::string text;
    for (const auto& part : rel) {
      std::string name;
      try {
        name = path_utf8(part);
      } catch (const std::exception&) {
        return fail("cannot publish " + path_utf8(p) + ": its name is not valid Unicode");
      }
      if (!is_valid_utf8(name)) return fail("cannot publish " + path_utf8(p) + ": its name is not valid UTF-8");
      if (auto why = windows_name_problem(name); !why.empty())
        return fail("cannot publish " + path_utf8(p) + ": Windows cannot store this name (" + why + ")");
      if (!text.empty()) text += '/';
      text += name;
    }
    std::error_code sec;
    const fs::file_status st = it->status(sec);
    if (fs::is_directory(st)) {
      if (is_local_only(text)) {
        it.disable_recursion_pending();
        left_out.push_back(text + "/");
      }
      continue;
    }
    if (!fs::is_regular_file(st)) {
      warnings.push_back("skipped " + text + ": not a regular file");
      continue;
    }
    if (is_local_only(text)) {
      left_out.push_back(text);
      continue;
    }
    if (is_client_log(text)) {
      logs.push_back(text);
      continue;
    }
    // What a launcher left of an unfinished placement in a played game folder.
    if (const std::string lower = ascii_lower(text); lower.ends_with(".kestmove") || lower.ends_with(".kestpart")) {
      warnings.push_back("skipped " + text + ": a launcher's unfinished download");
      continue;
    }
    auto checked = check_manifest_path(text);
    if (!checked.ok()) return fail("cannot publish " + text + ": " + checked.error());
    auto [at, fresh] = folded.emplace(lower_case_text(text), text);
    if (!fresh)
      return fail("cannot publish both " + at->second + " and " + text +
                  ": they differ only in letter case, and Windows keeps one file for both");
    files.push_back(text);
  }
  std::sort(files.begin(), files.end());
  std::sort(left_out.begin(), left_out.end());
  std::sort(logs.begin(), logs.end());
  return files;
}

Status check_listen(const std::string& listen) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail("--listen wants ADDRESS:PORT, got " + listen);
  const std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("--listen: bad port in " + listen);
  const unsigned long n = std::stoul(port);
  if (n == 0 || n > 65535) return fail("--listen: port out of range in " + listen);
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
  for (char c : bracketed ? host.substr(1, host.size() - 2) : host) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || (bracketed && c == ':');
    if (!ok) return fail("--listen: bad address in " + listen);
  }
  return {};
}

Result<std::string> nginx_server_block(const std::string& listen, const std::string& root_in) {
  if (auto ok = check_listen(listen); !ok) return fail(ok.error());
  std::string root = root_in;
  std::replace(root.begin(), root.end(), '\\', '/');
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // nginx expands "$name" inside root and alias and has no escape for it.
  if (root.find('$') != std::string::npos || root.find('\n') != std::string::npos || root.empty())
    return fail("nginx cannot serve a root whose path holds '$' or a line break: " + root);
  const auto q = [&](const std::string& tail) { return nginx_quote(root + tail); };
  std::string s;
  s += "# Written by kest-publish: the launcher's content server.\n";
  s += "# Put it inside the http {} block of nginx.conf (for example with include).\n";
  s += "server {\n";
  s += "    listen " + listen + ";\n";
  s += "    server_name _;\n";
  s += "    root " + q("") + ";\n";
  s += "    # Lengths must be the files' own byte counts: no compression, whole files, ranges honoured.\n";
  s += "    gzip off;\n";
  s += "    sendfile on;\n";
  s += "    tcp_nopush on;\n";
  s += "    # A delta update asks for up to 16 ranges of a file in one request.\n";
  s += "    max_ranges 32;\n";
  s += "    autoindex off;\n";
  // Caches between the players and this server (a CDN, nginx or Varnish edges)
  // keep an answer by its whole address, query included, for as long as it
  // says. An address with ?sha256= names bytes that never change: it is served
  // from the store and may be kept for a year. Everything else changes with a
  // release and is asked for again each time (no-cache: an edge keeps the
  // answer but checks it with If-None-Match / If-Modified-Since first).
  s += "    add_header Cache-Control no-cache;\n";
  s += "    # A missing file, or a digest the store no longer holds, is never kept.\n";
  s += "    error_page 404 @missing;\n";
  s += "    location @missing {\n";
  s += "        types { } default_type text/plain;\n";
  s += "        add_header Cache-Control no-store always;\n";
  s += "        return 404 \"not found\\n\";\n";
  s += "    }\n";
  s += "    location = /api/health {\n";
  s += "        types { } default_type text/plain;\n";
  s += "        add_header Cache-Control no-store;\n";
  s += "        alias " + q("/health.txt") + ";\n";
  s += "    }\n";
  for (const char* name : {"manifest", "blocks", "files", "config"}) {
    s += std::string("    location = /api/") + name + " {\n";
    s += "        types { } default_type application/json;\n";
    s += "        alias " + q(std::string("/") + name + ".json") + ";\n";
    s += "    }\n";
  }
  // The signatures beside the documents; /launcher/NAME.minisig lies in the launcher folder.
  for (const char* name : {"manifest", "config", "blocks", "files"}) {
    s += std::string("    location = /api/") + name + ".minisig {\n";
    s += "        types { } default_type text/plain;\n";
    s += "        alias " + q(std::string("/") + name + ".json.minisig") + ";\n";
    s += "    }\n";
  }
  // /files/PATH?sha256=HASH and /blocks/PATH?sha256=HASH: the store's entry
  // store/XX/HASH, whatever PATH holds now; a malformed digest finds nothing.
  for (const char* tree : {"files", "blocks"}) {
    s += std::string("    location /") + tree + "/ {\n";
    s += "        types { } default_type application/octet-stream;\n";
    s += "        if ($arg_sha256 ~ \"^([0-9a-f]{2})[0-9a-f]{62}$\") {\n";
    s += "            set $store_entry /store/$1/$arg_sha256;\n";
    s += "            rewrite ^ $store_entry? last;\n";
    s += "        }\n";
    s += "        if ($arg_sha256 != \"\") {\n";
    s += "            return 404;\n";
    s += "        }\n";
    s += "    }\n";
  }
  s += "    location /store/ {\n";
  s += "        internal;\n";
  s += "        types { } default_type application/octet-stream;\n";
  s += "        add_header Cache-Control \"public, max-age=31536000, immutable\";\n";
  s += "    }\n";
  s += "    location /launcher/ {\n";
  s += "        types { } default_type application/octet-stream;\n";
  s += "    }\n";
  s += "    location / {\n";
  s += "        return 404;\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

Result<std::string> nginx_edge_config(const EdgeOptions& e) {
  // The origin: "http://" or "https://", a host name, IPv4 or [IPv6] address,
  // an optional port, nothing after it but an optional "/".
  std::string origin = e.origin;
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  const std::size_t scheme_end = origin.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : origin.substr(0, scheme_end);
  const std::string authority = scheme_end == std::string::npos ? "" : origin.substr(scheme_end + 3);
  const bool authority_ok =
      !authority.empty() && std::all_of(authority.begin(), authority.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
      });
  if ((scheme != "http" && scheme != "https") || !authority_ok || authority.front() == ':')
    return fail("--edge-config wants the origin as http://HOST[:PORT] or https://HOST[:PORT], got " + e.origin);
  if (auto ok = check_listen(e.listen); !ok) return fail(ok.error());
  if (e.cache_dir.empty() || e.cache_dir.find_first_of("$\n\r") != std::string::npos)
    return fail("--cache-dir: nginx cannot use a folder whose path holds '$' or a line break: " + e.cache_dir);
  const bool size_ok = !e.cache_size.empty() && e.cache_size.size() <= 12 &&
                       std::all_of(e.cache_size.begin(), e.cache_size.end() - 1,
                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::string_view("0123456789kKmMgG").find(e.cache_size.back()) != std::string_view::npos &&
                       e.cache_size.front() >= '1' && e.cache_size.front() <= '9';
  if (!size_ok) return fail("--cache-size wants a size as nginx writes it (for example 50g or 800m), got " + e.cache_size);

  std::string s;
  s += "# Written by kest-publish --edge-config: a caching edge in front of the content\n";
  s += "# server " + origin + ". Put it inside the http {} block of nginx.conf (for example\n";
  s += "# with include) on a machine near the players, and give the players' launchers its\n";
  s += "# address as a mirror. It keeps what the origin says may be kept, for as long as it\n";
  s += "# says: the files a launcher asks for by SHA-256 for a year, the documents under\n";
  s += "# /api/ and the plain /files/ addresses not at all (the origin marks them no-cache,\n";
  s += "# and nginx passes such answers through). X-Cache-Status tells what it did.\n";
  s += "proxy_cache_path " + nginx_quote(e.cache_dir) +
       " levels=1:2 keys_zone=kest_edge:64m max_size=" + e.cache_size + " inactive=30d use_temp_path=off;\n";
  s += "server {\n";
  s += "    listen " + e.listen + ";\n";
  s += "    server_name _;\n";
  s += "    gzip off;\n";
  s += "    # A delta update asks for up to 16 ranges of a file in one request.\n";
  s += "    max_ranges 32;\n";
  s += "    proxy_http_version 1.1;\n";
  s += "    proxy_cache kest_edge;\n";
  s += "    # The whole address is the key: /files/PATH?sha256=A and ?sha256=B are two files.\n";
  s += "    proxy_cache_key $scheme$proxy_host$request_uri;\n";
  s += "    # Many players missing the same piece at once make one request to the origin.\n";
  s += "    proxy_cache_lock on;\n";
  s += "    proxy_cache_lock_timeout 60s;\n";
  s += "    proxy_cache_lock_age 60s;\n";
  s += "    # Whatever expires is checked with the origin (If-None-Match, If-Modified-Since).\n";
  s += "    proxy_cache_revalidate on;\n";
  s += "    add_header X-Cache-Status $upstream_cache_status always;\n";
  // Large files are kept in slices of 1 MiB, each fetched once: a player's range
  // costs the origin only the slices it touches, and the first player does not
  // hold the others back until a whole file has come. What is not kept (a plain
  // path) still comes in ranges: the slices a range touches, fetched as ranges.
  for (const char* tree : {"files", "blocks", "launcher"}) {
    s += std::string("    location /") + tree + "/ {\n";
    s += "        slice 1m;\n";
    s += "        proxy_cache_key $scheme$proxy_host$request_uri$slice_range;\n";
    s += "        proxy_set_header Range $slice_range;\n";
    s += "        proxy_pass " + origin + ";\n";
    s += "    }\n";
  }
  s += "    location / {\n";
  s += "        proxy_pass " + origin + ";\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

Status check_signed_at(std::uint64_t signed_at, std::uint64_t now) {
  const std::uint64_t latest = now > UINT64_MAX - SIGNED_AT_LEAD ? UINT64_MAX : now + SIGNED_AT_LEAD;
  if (signed_at <= latest) return {};
  const std::string given = "--signed-at " + std::to_string(signed_at);
  // Seconds of the year 5138 and later are read as what they most likely are.
  if (signed_at >= 100'000'000'000ull && signed_at / 1000 <= latest)
    return fail(given + " is a time in milliseconds; give Unix seconds (" + std::to_string(signed_at / 1000) + ")");
  return fail(given + " (" + publication_time_text(signed_at) + ") is more than a day ahead of this machine's clock (" +
              publication_time_text(now) +
              "): launchers that accept it refuse every publication dated earlier, until that time");
}

namespace {

// The folders of one publish: the game folder and the content root, absolute.
struct Folders {
  fs::path game;
  fs::path out;
};

// Options that contradict each other, a missing game folder, an output folder
// that is not ours, a refused --signed-at: all found before anything is written.
Result<Folders> check_request(const Options& o) {
  std::error_code ec;
  if (o.listen)
    if (auto ok = check_listen(*o.listen); !ok) return fail(ok.error());
  if (o.rotate_key && !o.sign_key) return fail("--rotate-key needs --sign-key");
  if (o.keep && (*o.keep < 1 || *o.keep > MAX_KEEP))
    return fail("--keep wants a number of releases from 1 to " + std::to_string(MAX_KEEP));
  if (o.allow_unsigned && o.sign_key) return fail("--unsigned and --sign-key contradict each other");
  if (o.launcher && o.launcher_version.empty()) return fail("--launcher needs --launcher-version");
  if (!o.launcher && (!o.launcher_version.empty() || !o.launcher_name.empty()))
    return fail("--launcher-version and --launcher-name need --launcher");

  const fs::path game = fs::weakly_canonical(fs::absolute(o.game_dir, ec), ec);
  if (ec || !fs::is_directory(game, ec)) return fail("game folder not found: " + path_utf8(o.game_dir));
  const fs::path out = fs::weakly_canonical(fs::absolute(o.out, ec), ec);
  if (ec) return fail("bad output folder " + path_utf8(o.out) + ": " + err(ec));
  if (inside(out, game) || inside(game, out))
    return fail("the output folder and the game folder must not contain one another");

  // Only an empty folder or an earlier publish is ever replaced.
  if (fs::exists(out, ec)) {
    if (!fs::is_directory(out, ec)) return fail("output exists and is not a folder: " + path_utf8(out));
    if (!fs::is_empty(out, ec) && !fs::exists(out / kMarker, ec))
      return fail("output folder " + path_utf8(out) + " is not empty and was not written by kest-publish");
  }

  if (o.signed_at)
    if (auto st = check_signed_at(*o.signed_at, now_seconds()); !st) return fail(st.error());
  return Folders{game, out};
}

// The key players' launchers trust is the one the root is signed with: another
// key, or none, makes every launcher with publisher keys refuse the root.
Status check_signing_key(const Options& o, const fs::path& out, Summary& summary) {
  const auto earlier = root_signing_key(out);
  if (!earlier) return {};
  if (o.sign_key) {
    const std::string now_key = minisign::key_id_text(o.sign_key->id);
    if (now_key == *earlier) return {};
    if (!o.rotate_key)
      return fail(path_utf8(out) + " is signed with key " + *earlier + ", and --sign-key is key " + now_key +
                  ": launchers that trust only " + *earlier +
                  " would refuse everything signed with the new key. If this is a key rotation (docs/publishing.md, "
                  "\"Rotate a key\": the launcher build players run lists both keys), publish again with "
                  "--rotate-key; nothing was changed");
    summary.rotated_from = *earlier;
  } else if (!o.allow_unsigned) {
    return fail(path_utf8(out) + " is signed with key " + *earlier +
                ", and this publish has no --sign-key: it would remove the signatures, and every launcher with "
                "publisher keys would refuse the root. Give --sign-key, or --unsigned to publish without "
                "signatures on purpose; nothing was changed");
  }
  return {};
}

// The file name the offered launcher build is served under; empty without one.
Result<std::string> launcher_file_name(const Options& o) {
  if (!o.launcher) return std::string{};
  std::error_code ec;
  if (!fs::is_regular_file(*o.launcher, ec)) return fail("launcher build not found: " + path_utf8(*o.launcher));
  std::string name = o.launcher_name.empty() ? path_utf8(o.launcher->filename()) : o.launcher_name;
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || !windows_name_problem(name).empty() ||
      name == "." || name == "..")
    return fail("bad launcher file name: " + name);
  return name;
}

// Makes the content root ours (the marker, with the listen address) and removes
// the staging folders an interrupted publish left.
Status open_root(const fs::path& out, const std::string& listen) {
  if (auto ok = make_folder(out); !ok) return ok;
  if (auto w = platform::write_file_replacing(out / kMarker, "kest-publish content root\nlisten " + listen + "\n"); !w)
    return fail("cannot write " + path_utf8(out / kMarker) + ": " + w.error());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const std::string name = path_utf8(entry.path().filename());
    if (name.starts_with("files.new-") || name.starts_with("files.old-") || name.starts_with("launcher.new-") ||
        name.starts_with("launcher.old-") || name.starts_with("blocks.new-") || name.starts_with("blocks.old-")) {
      std::error_code rec;
      fs::remove_all(entry.path(), rec);
    }
  }
  return {};
}

// The game files and their block indexes, staged beside the folders they replace.
struct Staged {
  nlohmann::json manifest = nlohmann::json::object();
  BlockDigests block_digests;
  FileList files;  // its manifest digest is filled in when the manifest's text is written
};

Result<Staged> stage_game_files(const Options& o, const Folders& folders, const std::vector<std::string>& files,
                                const fs::path& staging, const fs::path& blocks_staging,
                                const std::function<void(const Progress&)>& progress, Summary& summary) {
  std::error_code ec;
  Progress state;
  state.files_total = files.size();
  for (const std::string& rel : files) {
    const auto size = fs::file_size(folders.game / u8path(rel), ec);
    state.bytes_total += ec ? 0 : size;
  }
  if (auto ok = make_folder(blocks_staging); !ok) return fail(ok.error());
  Staged staged;
  for (const std::string& rel : files) {
    const fs::path source = folders.game / u8path(rel);
    const fs::path target = staging / u8path(rel);
    if (auto ok = make_folder(target.parent_path()); !ok) return fail(ok.error());
    auto placed = place(source, target, o.copy);
    if (!placed.ok()) return fail(placed.error());
    if (*placed) ++summary.copied;
    // The digests of what will be served, not of the source: a copy is what
    // counts. One reading gives the manifest's MD5 and the list's SHA-256.
    auto digests = content_digests(target, true, true);
    if (!digests.ok()) return fail("cannot hash " + rel + ": " + digests.error());
    staged.manifest[rel] = digests->md5;
    staged.files.files[rel] = ListedFile{digests->size, digests->sha256};
    const auto size = fs::file_size(target, ec);
    if (!ec && size >= DELTA_MIN_SIZE) {
      auto indexed = write_block_index(target, blocks_staging / u8path(rel));
      if (!indexed) return fail("cannot index " + rel + ": " + indexed.error());
      staged.block_digests.sha256[rel] = std::move(*indexed);
      ++summary.indexed;
    }
    ++state.files_done;
    state.bytes_done += ec ? 0 : size;
    summary.bytes += ec ? 0 : size;
    if (progress) progress(state);
  }
  summary.files = files.size();
  return staged;
}

// The earlier publishes' record of the store; an empty one for a new root (or
// one of an older kest-publish), an error for a record that cannot be read.
Result<StoreRecord> earlier_store_record(const fs::path& out) {
  std::error_code ec;
  const fs::path file = out / kStoreRecord;
  if (!fs::exists(file, ec)) return StoreRecord{};
  auto text = platform::read_file(file);
  if (!text) return fail("cannot read " + path_utf8(file) + ": " + text.error());
  auto record = read_store_record(*text);
  if (!record)
    return fail(path_utf8(file) + " cannot be read (" + record.error() +
                "): it tells which files of the earlier releases the store keeps. Put back a good copy, or remove "
                "it to start a new record (the store then keeps only this release's files); nothing was changed");
  return record;
}

// Puts the bytes of `source` into the store as `sha256`, unless an entry of the
// right length is there already: under a temporary name first, then renamed,
// so a digest's name never holds anything but all of its bytes. `copy` for a
// file that is a hard link into the game folder: a file there written over in
// place (cp onto an existing file does that) would otherwise change the bytes
// stored, and kept by caches for a year, under an earlier release's digest.
// True when it added the entry.
Result<bool> add_to_store(const fs::path& out, const fs::path& source, const std::string& sha256, std::uint64_t size,
                          bool copy, const std::string& tag) {
  std::error_code ec;
  const fs::path entry = out / u8path(store_entry_path(sha256));
  if (fs::is_regular_file(entry, ec) && fs::file_size(entry, ec) == size && !ec) return false;
  if (auto ok = make_folder(entry.parent_path()); !ok) return fail(ok.error());
  const fs::path part = entry.parent_path() / ("." + sha256 + ".part-" + tag);
  fs::remove(part, ec);
  auto placed = place(source, part, copy);
  if (!placed) return fail(placed.error());
  fs::rename(part, entry, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(part, rec);
    return fail("cannot rename " + path_utf8(part) + " to " + path_utf8(entry) + ": " + err(ec));
  }
  return true;
}

// Every store entry of the staged release: the files and the block indexes.
// The staged game files are the store's own copies with --copy, hard links into
// the game folder otherwise; the block indexes are always ours.
Result<std::vector<std::string>> store_release(const Options& o, const fs::path& out, const Staged& staged,
                                               const fs::path& staging, const fs::path& blocks_staging,
                                               const std::string& tag, Summary& summary) {
  std::vector<std::string> entries;
  const auto add = [&](const fs::path& source, const std::string& sha256, std::uint64_t size, bool copy) -> Status {
    auto added = add_to_store(out, source, sha256, size, copy, tag);
    if (!added) return fail("cannot add " + path_utf8(source) + " to the store: " + added.error());
    if (*added) ++summary.store_added;
    entries.push_back(sha256);
    return {};
  };
  for (const auto& [rel, listed] : staged.files.files)
    if (auto ok = add(staging / u8path(rel), listed.sha256, listed.size, !o.copy); !ok) return fail(ok.error());
  for (const auto& [rel, sha256] : staged.block_digests.sha256) {
    std::error_code ec;
    const fs::path index = blocks_staging / u8path(rel);
    const auto size = fs::file_size(index, ec);
    if (ec) return fail("cannot read " + path_utf8(index) + ": " + err(ec));
    if (auto ok = add(index, sha256, size, false); !ok) return fail(ok.error());
  }
  return entries;
}

// Removes every store entry (and every temporary a killed publish left) that
// no kept release uses, and the folders left empty; counts what stays.
void prune_store(const fs::path& out, const StoreRecord& record, Summary& summary) {
  std::set<std::string> used;
  for (const StoreRelease& r : record.releases) used.insert(r.entries.begin(), r.entries.end());
  std::error_code ec;
  const fs::path store = out / "store";
  for (const auto& folder : fs::directory_iterator(store, ec)) {
    std::error_code fec;
    if (!folder.is_directory(fec)) continue;
    bool empty = true;
    for (const auto& entry : fs::directory_iterator(folder.path(), fec)) {
      const std::string name = path_utf8(entry.path().filename());
      if (used.count(name)) {
        ++summary.store_entries;
        empty = false;
        continue;
      }
      std::error_code rec;
      if (fs::remove_all(entry.path(), rec) > 0 && is_sha256_text(name)) ++summary.store_removed;
      if (rec) {
        empty = false;
        summary.warnings.push_back("cannot remove " + path_utf8(entry.path()) + " from the store: " + err(rec));
      }
    }
    std::error_code rec;
    if (empty) fs::remove(folder.path(), rec);
  }
  summary.releases_kept = static_cast<unsigned>(record.releases.size());
}

// Stages the offered launcher build with its signature and swaps it in; gives the
// configuration's "launcher" member.
Result<nlohmann::json> offer_launcher(const Options& o, const fs::path& out, const std::string& tag,
                                      const std::string& name, std::uint64_t signed_at) {
  std::error_code ec;
  const fs::path fresh = out / ("launcher.new-" + tag);
  if (auto ok = make_folder(fresh); !ok) return fail(ok.error());
  fs::copy_file(*o.launcher, fresh / u8path(name), fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy the launcher build: " + err(ec));
  auto digest = md5_file(fresh / u8path(name));
  if (!digest.ok()) return fail("cannot hash the launcher build: " + digest.error());
  if (o.sign_key) {
    auto bytes = platform::read_file(fresh / u8path(name));
    if (!bytes.ok()) return fail("cannot read the launcher build: " + bytes.error());
    auto signature = signature_for(*bytes, name, *o.sign_key, signed_at);
    if (!signature.ok()) return fail(signature.error());
    if (auto w = platform::write_file_replacing(fresh / u8path(name + std::string(SIGNATURE_SUFFIX)), *signature); !w)
      return fail("cannot write the launcher build's signature: " + w.error());
  }
  if (auto ok = swap_in(fresh, out / "launcher", out / ("launcher.old-" + tag)); !ok) return fail(ok.error());
  return nlohmann::json{{"version", o.launcher_version}, {"file", name}, {"md5", *digest}};
}

// The remote configuration: the earlier one with the members an operator added
// by hand kept, the clear list and the offered build as this publish says.
Result<nlohmann::json> next_config(const Options& o, const fs::path& out, const nlohmann::json& release,
                                   Summary& summary) {
  nlohmann::json config = nlohmann::json::object();
  if (auto old = platform::read_file(out / "config.json"); old.ok()) {
    try {
      auto parsed = nlohmann::json::parse(*old);
      if (parsed.is_object()) config = std::move(parsed);
    } catch (const std::exception&) {
      summary.warnings.push_back("config.json was not valid JSON and was written anew");
    }
  }
  if (o.clear) {
    for (const std::string& path : *o.clear) {
      auto checked = check_manifest_path(path);
      if (!checked.ok()) return fail("--clear " + path + ": " + checked.error());
    }
    config["clearBeforeUpdate"] = *o.clear;
  } else if (!config.contains("clearBeforeUpdate")) {
    config["clearBeforeUpdate"] = nlohmann::json::array();
  }
  if (o.launcher) config["launcher"] = release;
  return config;
}

// Writes the documents in the order a launcher reading them mid-publish copes
// with: the list of block indexes, the configuration, a fresh signature for a
// build an earlier publish offered, health and the server block, and the
// manifest last, so a launcher that reads it finds every file it names.
Status write_documents(const Options& o, const fs::path& out, const Staged& staged, const nlohmann::json& config,
                       std::uint64_t signed_at, Summary& summary, std::string& manifest_sha256) {
  const auto write = [&](const std::string& name, const std::string& text) -> Status {
    if (auto w = platform::write_file_replacing(out / u8path(name), text); !w)
      return fail("cannot write " + path_utf8(out / u8path(name)) + ": " + w.error());
    return {};
  };
  const std::string suffix(SIGNATURE_SUFFIX);
  bool dropped_signature = false;
  // A document and its signature: signed when a key is given; without one, a
  // signature left by an earlier publish no longer matches and goes.
  const auto write_signed = [&](const std::string& name, const std::string& text) -> Status {
    if (!o.sign_key) {
      std::error_code rec;
      if (fs::remove(out / u8path(name + suffix), rec)) dropped_signature = true;
      return write(name, text);
    }
    auto signature = signature_for(text, name, *o.sign_key, signed_at);
    if (!signature.ok()) return fail(signature.error());
    // The document after its signature when it is the manifest (the last file
    // written); both orders leave a moment where the two do not match.
    if (auto w = write(name + suffix, *signature); !w) return w;
    return write(name, text);
  };
  // The list of the indexes soon after the indexes themselves (until it is
  // replaced, a launcher finds the new indexes unlisted and downloads whole
  // files), signed like the manifest: its signature covers every index.
  if (auto w = write_signed(std::string(BLOCK_DIGESTS_DOCUMENT), encode_block_digests(staged.block_digests)); !w)
    return w;
  const std::string config_text = config.dump(2, ' ', false) + "\n";
  if (auto w = write_signed(std::string(CONFIG_DOCUMENT), config_text); !w) return w;

  // A build offered by an earlier publish is signed as well, so that the whole
  // offer chains to the key.
  if (o.sign_key && !o.launcher && config.contains("launcher") && config["launcher"].is_object()) {
    const auto file = config["launcher"].find("file");
    if (file != config["launcher"].end() && file->is_string()) {
      const std::string name = file->get<std::string>();
      const fs::path build = out / "launcher" / u8path(name);
      if (auto bytes = platform::read_file(build); bytes.ok() && windows_name_problem(name).empty() &&
                                                   name.find_first_of("/\\") == std::string::npos) {
        auto signature = signature_for(*bytes, name, *o.sign_key, signed_at);
        if (!signature.ok()) return fail(signature.error());
        if (auto w = platform::write_file_replacing(out / "launcher" / u8path(name + suffix), *signature); !w)
          return fail("cannot write the launcher build's signature: " + w.error());
      } else {
        summary.warnings.push_back("config.json offers the launcher build " + name +
                                   ", which is not in launcher/: it was not signed");
      }
    }
  }

  if (auto w = write("health.txt", "ok\n"); !w) return w;
  auto block = nginx_server_block(summary.listen, o.server_root ? *o.server_root : path_utf8(out));
  if (!block.ok()) return fail(block.error());
  if (auto w = write("nginx-server.conf", *block); !w) return w;
  // The list of files right before the manifest it names by digest: until the
  // manifest is replaced, a launcher finds the two apart and tries again.
  const std::string manifest_text = staged.manifest.dump(2, ' ', false) + "\n";
  FileList files = staged.files;
  auto manifest_digest = text_sha256(manifest_text);
  if (!manifest_digest) return fail(manifest_digest.error());
  files.manifest_sha256 = *manifest_digest;
  manifest_sha256 = *manifest_digest;
  if (auto w = write_signed(std::string(FILE_LIST_DOCUMENT), encode_file_list(files)); !w) return w;
  if (auto w = write_signed(std::string(MANIFEST_DOCUMENT), manifest_text); !w) return w;
  if (dropped_signature)
    summary.warnings.push_back("the earlier publish was signed, this one is not (--unsigned): launchers with "
                               "publisher keys refuse it (use --sign-key)");
  return {};
}

}  // namespace

// Every step stages what it writes beside what it replaces and swaps it in, and
// the manifest is written last: a launcher that reads the root meanwhile finds
// either the earlier release or this one.
Result<Summary> publish(const Options& o, const std::function<void(const Progress&)>& progress) {
  Summary summary;
  auto folders = check_request(o);
  if (!folders) return fail(folders.error());
  const fs::path& out = folders->out;
  if (auto ok = check_signing_key(o, out, summary); !ok) return fail(ok.error());
  summary.listen = o.listen ? *o.listen : remembered_listen(out).value_or(DEFAULT_LISTEN);
  const std::uint64_t signed_at = o.signed_at ? *o.signed_at : now_seconds();
  auto release_name = launcher_file_name(o);
  if (!release_name) return fail(release_name.error());

  auto record = earlier_store_record(out);
  if (!record) return fail(record.error());
  const unsigned keep = o.keep ? *o.keep : record->keep;  // the earlier publish's, else the default

  auto files = collect_files(folders->game, summary.left_out, summary.logs, summary.warnings);
  if (!files) return fail(files.error());
  if (files->empty())
    return fail("nothing to publish in " + path_utf8(folders->game) + " (no files outside the local-only paths)");

  if (auto ok = open_root(out, summary.listen); !ok) return fail(ok.error());
  const std::string tag = std::to_string(platform::current_process_id());
  const fs::path staging = out / ("files.new-" + tag);
  const fs::path blocks_staging = out / ("blocks.new-" + tag);
  auto staged = stage_game_files(o, *folders, *files, staging, blocks_staging, progress, summary);
  if (!staged) return fail(staged.error());
  // The store holds this release's bytes before any document names them.
  auto entries = store_release(o, out, *staged, staging, blocks_staging, tag, summary);
  if (!entries) return fail(entries.error());

  nlohmann::json release;
  if (o.launcher) {
    auto offered = offer_launcher(o, out, tag, *release_name, signed_at);
    if (!offered) return fail(offered.error());
    release = std::move(*offered);
  } else if (auto ok = make_folder(out / "launcher"); !ok) {
    return fail(ok.error());
  }
  if (auto ok = swap_in(staging, out / "files", out / ("files.old-" + tag)); !ok) return fail(ok.error());
  if (auto ok = swap_in(blocks_staging, out / "blocks", out / ("blocks.old-" + tag)); !ok) return fail(ok.error());

  auto config = next_config(o, out, release, summary);
  if (!config) return fail(config.error());
  std::string manifest_sha256;
  if (auto ok = write_documents(o, out, *staged, *config, signed_at, summary, manifest_sha256); !ok)
    return fail(ok.error());

  // The record first, then the entries no kept release uses: a publish killed
  // in between leaves entries that the next one removes.
  const StoreRecord next =
      next_store_record(std::move(*record), StoreRelease{manifest_sha256, signed_at, std::move(*entries)}, keep);
  if (auto w = platform::write_file_replacing(out / kStoreRecord, encode_store_record(next)); !w)
    return fail("cannot write " + path_utf8(out / kStoreRecord) + ": " + w.error());
  prune_store(out, next, summary);
  return summary;
}

}  // namespace kest::publish
