// kest-publish: what a community operator runs to publish a game client update.
#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "core/minisign.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "check.h"
#include "publish.h"

namespace {

// The literals join into one string, so each line carries its own newline. The parser in main does
// not read this text, so an option or default changed there has to be changed here by hand.
constexpr const char* kUsage =
    "Usage: kest-publish --game-dir DIR --out ROOT [options]\n"
    "       kest-publish --check URL [--public-key KEY]\n"
    "       kest-publish --edge-config ORIGIN [--listen ADDR:PORT] [--cache-dir DIR]\n"
    "                    [--cache-size SIZE]\n"
    "\n"
    "Publishes the game client in DIR as the content root ROOT that the launcher\n"
    "updates from. ROOT receives:\n"
    "  files/             the game files (hard links into DIR, or copies)\n"
    "  blocks/            a block index of every file of at least 1 MiB, for\n"
    "                     launchers that update such a file by its changed blocks\n"
    "  manifest.json      every published path with its MD5 (served as /api/manifest)\n"
    "  config.json        clearBeforeUpdate and the launcher offer (/api/config);\n"
    "                     members added by hand to an earlier config.json are kept\n"
    "  health.txt         the liveness answer (/api/health)\n"
    "  launcher/NAME      the offered launcher build, with --launcher\n"
    "  blocks.json        the list of block indexes with their SHA-256 (/api/blocks)\n"
    "  *.minisig          with --sign-key: minisign signatures of manifest.json,\n"
    "                     config.json, blocks.json and the offered launcher build\n"
    "  store/XX/HASH      the bytes of every file and block index of the last few\n"
    "                     releases under their SHA-256, served for launchers that\n"
    "                     ask for /files/PATH?sha256=HASH; releases.json tells which\n"
    "                     entries each kept release uses\n"
    "  nginx-server.conf  an nginx server block serving all of it with byte ranges\n"
    "The player's own files are never published: cfg/, BepInEx/cache/,\n"
    "BepInEx/config/, the BepInEx logs and files named .version; nor are the logs\n"
    "and crash files a played client writes (output_log.txt, Player.log,\n"
    "Player-prev.log, LogOutput.log, ErrorLog.log, *.dmp, *.mdmp). Every path left\n"
    "out is named.\n"
    "ROOT must be empty, missing, or an earlier kest-publish output; files/,\n"
    "blocks/ and launcher/ are swapped in whole and the manifest is written last.\n"
    "\n"
    "Options:\n"
    "  --game-dir DIR          the game client folder to publish (required)\n"
    "  --out ROOT              the content root to write (required)\n"
    "  --launcher FILE         a launcher build to offer under /launcher/\n"
    "  --launcher-version V    the version of that build (required with --launcher)\n"
    "  --launcher-name NAME    its file name under /launcher/ (default: FILE's name)\n"
    "  --clear PATH            a folder, relative to the game folder, whose contents\n"
    "                          the launcher deletes before it updates (repeatable;\n"
    "                          replaces the list of an earlier config.json)\n"
    "  --no-clear              publish an empty clearBeforeUpdate list\n"
    "  --listen ADDR:PORT      where nginx listens (default: the address of the\n"
    "                          earlier publish of ROOT, else 127.0.0.1:9080)\n"
    "  --server-root PATH      ROOT as the nginx machine sees it (default: ROOT)\n"
    "  --copy                  copy the files instead of hard-linking them (use it when\n"
    "                          DIR may be edited in place after publishing)\n"
    "  --sign-key FILE         a minisign secret key (minisign -G): signs the manifest,\n"
    "                          the configuration and the launcher build, as launchers\n"
    "                          with publisher keys require. An encrypted key's password\n"
    "                          comes from KEST_SIGN_PASSWORD, else from a prompt on the\n"
    "                          terminal\n"
    "  --signed-at SECONDS     the publication time written into the signatures (Unix\n"
    "                          seconds, at most a day ahead of this machine's clock;\n"
    "                          default: now). Launchers refuse a document older than\n"
    "                          one they already accepted\n"
    "  --rotate-key            ROOT is signed with another key, and --sign-key is its\n"
    "                          successor: re-sign everything with the new key. Without\n"
    "                          it a publish with another key than ROOT's is refused\n"
    "                          (docs/publishing.md, \"Rotate a key\")\n"
    "  --unsigned              publish without signatures over a signed ROOT, removing\n"
    "                          its signatures (launchers with publisher keys then refuse\n"
    "                          it); without it such a publish is refused\n"
    "  --keep N                how many releases the store keeps, this one included\n"
    "                          (default: the number the earlier publish of ROOT kept,\n"
    "                          else 3); entries no kept release uses are removed\n"
    "  --quiet                 no progress lines\n"
    "  --help                  this text\n"
    "\n"
    "Checking a served root, as a launcher sees it:\n"
    "  --check URL             fetches what a launcher fetches from the mirror at URL\n"
    "                          (for example http://203.0.113.10:9080): the health\n"
    "                          answer, the manifest, configuration and list of block\n"
    "                          indexes with their signatures, the offered launcher\n"
    "                          build, one byte range and one answer of several ranges\n"
    "                          of a file, one block index through the list, and every\n"
    "                          listed file and block index by its SHA-256 (the store);\n"
    "                          names what is missing or wrong\n"
    "  --public-key KEY        the publisher key the launcher build holds (a .pub file\n"
    "                          or its base64 line): signatures are checked against it.\n"
    "                          Without it, only their presence is checked\n"
    "\n"
    "A caching edge in front of the content server:\n"
    "  --edge-config ORIGIN    prints an nginx configuration (a proxy_cache_path line\n"
    "                          and a server block, for the http {} block) that keeps\n"
    "                          what the origin at ORIGIN (http://HOST:PORT) lets it\n"
    "                          keep, and passes the rest through\n"
    "  --listen ADDR:PORT      where the edge listens (default 0.0.0.0:9080)\n"
    "  --cache-dir DIR         its cache folder (default /var/cache/nginx/kest-edge)\n"
    "  --cache-size SIZE       the most it keeps there (default 50g)\n"
    "\n"
    "Exit status: 0 when published (with --check: when a launcher takes everything the\n"
    "root serves, deltas included), 1 on an error (told on standard error; with\n"
    "--check: a launcher would refuse something or download whole files), 2 on a\n"
    "usage error.\n";

// Flushes after each text because stdout is buffered when it goes to a pipe or file. Without it
// these lines could appear after error lines that were written later.
void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void err(const std::string& text) { kest::platform::write_stderr(text); }

// The buffer is ample for the sizes passed here: even the largest 64-bit byte count, divided into
// MiB, needs 16 characters with its decimal.
std::string one_decimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Returns the exit status so that main can write "return usage_error(...)". The value 2 marks a
// wrong command line, while 1 is used for work that failed.
int usage_error(const std::string& text) {
  err("kest-publish: " + text + "\nTry kest-publish --help.\n");
  return 2;
}

// The secret key file, decrypted with the password from KEST_SIGN_PASSWORD or
// the terminal when it is encrypted.
kest::Result<kest::minisign::SecretKey> load_sign_key(const std::string& file) {
  auto text = kest::platform::read_file(kest::u8path(file));
  if (!text) return kest::fail("cannot read the signing key " + file + ": " + text.error());
  std::string password;
  // Asks for a password only when the file needs one, so a run with an unencrypted key never stops
  // at a prompt.
  if (kest::minisign::secret_key_is_encrypted(*text)) {
    // The environment comes first so that unattended runs need no terminal. A variable that is set
    // is used as it is: a wrong password there leads to the parse error below and not to a prompt.
    if (auto env = kest::platform::get_env("KEST_SIGN_PASSWORD")) {
      password = *env;
    } else if (auto typed = kest::platform::read_password("Password for " + file + ": ")) {
      password = *typed;
    } else {
      return kest::fail("the signing key " + file +
                        " is encrypted: give its password in KEST_SIGN_PASSWORD or run on a terminal");
    }
  }
  auto key = kest::minisign::parse_secret_key(*text, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!key) return kest::fail("signing key " + file + ": " + key.error());
  return key;
}

// A public key from its base64 line or from a .pub file.
kest::Result<kest::minisign::PublicKey> load_public_key(const std::string& text_or_file) {
  // Tried as a key first, so an argument that is a valid key line is never looked up as a file.
  // The error of this first try is dropped, because for a path it would only say that the path is
  // no key.
  if (auto key = kest::minisign::parse_public_key(text_or_file); key.ok()) return key;
  auto text = kest::platform::read_file(kest::u8path(text_or_file));
  // At this point the argument has failed both ways, so the message names both. A file that opens
  // but holds no key gets the parser's own error below.
  if (!text) return kest::fail("--public-key " + text_or_file + " is neither a minisign public key nor a readable file");
  auto key = kest::minisign::parse_public_key(*text);
  if (!key) return kest::fail("--public-key " + text_or_file + ": " + key.error());
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kest::platform::command_line_args(argc, argv);
  // Holds what the options set for publishing. The check and edge modes have variables of their
  // own and borrow at most the listen address from here.
  kest::publish::Options options;
  bool have_game = false;
  bool have_out = false;
  bool quiet = false;
  // For this and the next two strings, empty means that the option was not given. That is why the
  // parser refuses an empty value for them: it would otherwise pass as an absent option.
  std::string sign_key_file;
  std::string check_url;
  std::string public_key;
  std::optional<std::string> edge_origin;
  std::optional<std::string> cache_dir;
  std::optional<std::string> cache_size;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. It
    // takes that argument whatever it looks like and returns false only at the end of the list.
    // The name a still refers to the option itself, since it was bound before i moved.
    auto value = [&](std::string& target) -> bool {
      if (i + 1 >= args.size()) return false;
      target = args[++i];
      return true;
    };
    std::string v;
    // Answers as soon as it is reached: options after it are not looked at, but a bad one before
    // it has already ended the run with status 2.
    if (a == "--help" || a == "-h") {
      out(kUsage);
      return 0;
    } else if (a == "--game-dir") {
      if (!value(v)) return usage_error("--game-dir needs a folder");
      options.game_dir = kest::u8path(v);
      have_game = true;
    } else if (a == "--out") {
      if (!value(v)) return usage_error("--out needs a folder");
      options.out = kest::u8path(v);
      have_out = true;
    } else if (a == "--launcher") {
      if (!value(v)) return usage_error("--launcher needs a file");
      options.launcher = kest::u8path(v);
    } else if (a == "--launcher-version") {
      // The value goes straight into options, and the test for emptiness runs only after one was
      // taken.
      if (!value(options.launcher_version) || options.launcher_version.empty())
        return usage_error("--launcher-version needs a version");
    } else if (a == "--launcher-name") {
      if (!value(options.launcher_name) || options.launcher_name.empty())
        return usage_error("--launcher-name needs a file name");
    } else if (a == "--clear") {
      if (!value(v)) return usage_error("--clear needs a path");
      // An unset list and an empty one differ: unset keeps the list of an earlier config.json,
      // empty publishes none. The list is therefore created only when the first path arrives.
      if (!options.clear) options.clear.emplace();
      options.clear->push_back(v);
    } else if (a == "--no-clear") {
      // Creates an empty list and drops paths given before it, while later ones are added again.
      // The arguments --clear a --no-clear --clear b leave just b.
      options.clear.emplace();
    } else if (a == "--listen") {
      if (!value(v)) return usage_error("--listen needs ADDR:PORT");
      options.listen = v;
    } else if (a == "--server-root") {
      if (!value(v)) return usage_error("--server-root needs a path");
      options.server_root = v;
    } else if (a == "--copy") {
      options.copy = true;
    } else if (a == "--sign-key") {
      if (!value(sign_key_file) || sign_key_file.empty()) return usage_error("--sign-key needs a file");
    } else if (a == "--signed-at") {
      // The digit test comes first because stoull would take a sign or leading spaces and throw on
      // other text. Nineteen digits are at most 9999999999999999999, which is below the 64-bit
      // limit of 18446744073709551615, so the conversion cannot overflow.
      if (!value(v) || v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
        return usage_error("--signed-at needs Unix seconds");
      options.signed_at = std::stoull(v);
    } else if (a == "--rotate-key") {
      options.rotate_key = true;
    } else if (a == "--unsigned") {
      options.allow_unsigned = true;
    } else if (a == "--check") {
      if (!value(check_url) || check_url.empty()) return usage_error("--check needs the mirror's URL");
    } else if (a == "--public-key") {
      if (!value(public_key) || public_key.empty()) return usage_error("--public-key needs a key or a .pub file");
    } else if (a == "--keep") {
      // Nine digits are at most 999999999, which fits an unsigned int of 32 bits, so neither stoul
      // nor the cast can lose anything.
      if (!value(v) || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return usage_error("--keep needs a number of releases");
      options.keep = static_cast<unsigned>(std::stoul(v));
    } else if (a == "--edge-config") {
      if (!value(v) || v.empty()) return usage_error("--edge-config needs the origin's address");
      edge_origin = v;
    } else if (a == "--cache-dir") {
      if (!value(v) || v.empty()) return usage_error("--cache-dir needs a folder");
      cache_dir = v;
    } else if (a == "--cache-size") {
      if (!value(v) || v.empty()) return usage_error("--cache-size needs a size");
      cache_size = v;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return usage_error("unknown argument " + a);
    }
  }
  // Handled before the tests for --game-dir and --out, since this mode needs neither. It prints a
  // configuration and publishes nothing.
  if (edge_origin) {
    if (have_game || have_out || !sign_key_file.empty() || !check_url.empty())
      return usage_error("--edge-config takes no --game-dir, --out, --sign-key or --check");
    kest::publish::EdgeOptions edge;
    edge.origin = *edge_origin;
    // Options that were not given leave the defaults in EdgeOptions untouched. --listen is shared
    // with publishing, where it means the address of the content server.
    if (options.listen) edge.listen = *options.listen;
    if (cache_dir) edge.cache_dir = *cache_dir;
    if (cache_size) edge.cache_size = *cache_size;
    auto config = kest::publish::nginx_edge_config(edge);
    // The configuration goes to standard output only when it is complete, so output redirected to
    // a file never holds an error text.
    if (!config) {
      err("kest-publish: " + config.error() + "\n");
      return 1;
    }
    out(*config);
    return 0;
  }
  // Past the edge branch these two can have no effect, so they are refused instead of being
  // dropped silently. This covers --check as well as publishing.
  if (cache_dir || cache_size) return usage_error("--cache-dir and --cache-size need --edge-config");
  if (!check_url.empty()) {
    if (have_game || have_out || !sign_key_file.empty())
      return usage_error("--check takes no --game-dir, --out or --sign-key");
    // Stays empty without --public-key, and the check then only looks for signatures.
    std::optional<kest::minisign::PublicKey> key;
    if (!public_key.empty()) {
      auto parsed = load_public_key(public_key);
      if (!parsed) {
        err("kest-publish: " + parsed.error() + "\n");
        // An unreadable key gives 1 and not 2, and the run ends before any request is sent.
        return 1;
      }
      key = *parsed;
    }
    auto report = kest::publish::check_served_root(check_url, key);
    if (!report) {
      err("kest-publish: " + report.error() + "\n");
      // An error here means that the address was refused or the HTTP client could not be made. It
      // gives 2, which keeps it apart from the 1 of a mirror that was asked and found wanting.
      return 2;
    }
    for (const auto& line : report->lines) out(line.text() + "\n");
    out(report->summary() + "\n");
    // Warnings leave the status at 0, so a script that watches only the status has to read the
    // lines to notice a slower mirror.
    return report->failed() ? 1 : 0;
  }
  if (!public_key.empty()) return usage_error("--public-key needs --check");
  if (!have_game) return usage_error("--game-dir is required");
  if (!have_out) return usage_error("--out is required");
  // These tests wait until all arguments are read, so the order of options on the command line
  // does not matter.
  if (options.signed_at && sign_key_file.empty()) return usage_error("--signed-at needs --sign-key");
  if (options.rotate_key && sign_key_file.empty()) return usage_error("--rotate-key needs --sign-key");
  // One asks for signatures and the other for their removal, so neither could be given precedence
  // without surprising the operator.
  if (options.allow_unsigned && !sign_key_file.empty()) return usage_error("--unsigned and --sign-key contradict each other");
  // The key is loaded only after the command line has passed its tests, so nobody types a password
  // for a run that then ends in a usage error.
  if (!sign_key_file.empty()) {
    auto key = load_sign_key(sign_key_file);
    if (!key) {
      err("kest-publish: " + key.error() + "\n");
      return 1;
    }
    options.sign_key = std::move(*key);
  }

  // A progress line at most once a second, only for folders that take a while.
  using Clock = std::chrono::steady_clock;
  // Lives outside the lambda, which captures it by reference, so the time of the last line lasts
  // from one call to the next.
  Clock::time_point last{};
  auto progress = [&](const kest::publish::Progress& p) {
    // The size limit is 256 shifted by 20 bits, which is 268435456 bytes or 256 MiB. Either limit
    // is enough: many small files can take as long as a few big ones.
    const bool large = p.bytes_total >= (256ull << 20) || p.files_total >= 1000;
    if (quiet || !large) return;
    const auto now = Clock::now();
    // The last report passes even within the second, so the final line shows the full count. With
    // 1000 files, a call at 999 may be held back but one at 1000 is not.
    if (p.files_done != p.files_total && now - last < std::chrono::seconds(1)) return;
    last = now;
    // Progress goes to standard error and leaves standard output to the result lines. Bytes are
    // divided by 1048576, so 1572864 shows as 1.5.
    err("kest-publish: " + std::to_string(p.files_done) + "/" + std::to_string(p.files_total) + " files, " +
        one_decimal(static_cast<double>(p.bytes_done) / 1048576.0) + "/" +
        one_decimal(static_cast<double>(p.bytes_total) / 1048576.0) + " MiB\n");
  };

  auto result = kest::publish::publish(options, progress);
  if (!result.ok()) {
    err("kest-publish: " + result.error() + "\n");
    return 1;
  }
  // Warnings do not change the exit status, and --quiet does not silence them.
  for (const std::string& w : result->warnings) err("kest-publish: warning: " + w + "\n");
  // The summary grows in one string and is printed in one go. Parts about things that did not
  // happen are left out, so a simple publish gives a short line.
  std::string line = "published " + std::to_string(result->files) + " files (" +
                     one_decimal(static_cast<double>(result->bytes) / 1048576.0) + " MiB) to " +
                     kest::path_utf8(options.out);
  if (result->indexed)
    line += "; " + std::to_string(result->indexed) + (result->indexed == 1 ? " block index" : " block indexes");
  if (!result->left_out.empty())
    line += "; " + std::to_string(result->left_out.size()) + " local-only paths left out";
  if (!result->logs.empty())
    line += "; " + std::to_string(result->logs.size()) + (result->logs.size() == 1 ? " log left out" : " logs left out");
  // Told only when --copy was not given. The copies were then not asked for, and the operator
  // learns that those files take up space of their own.
  if (result->copied && !options.copy) line += "; " + std::to_string(result->copied) + " copied (no hard link possible)";
  line += "; store: " + std::to_string(result->store_entries) +
          (result->store_entries == 1 ? " entry of " : " entries of ") +
          std::to_string(result->releases_kept) + (result->releases_kept == 1 ? " release" : " releases") + " (" +
          std::to_string(result->store_added) + " added, " + std::to_string(result->store_removed) + " removed)";
  line += "; nginx-server.conf listens on " + result->listen;
  if (!result->rotated_from.empty()) line += "; key rotated from " + result->rotated_from;
  // Read from the key that was loaded, so the line shows which key this run used. After a rotation
  // it stands beside the id of the earlier one.
  if (options.sign_key) line += "; signed with key " + kest::minisign::key_id_text(options.sign_key->id);
  out(line + "\n");
  // Every path left out is printed, and --quiet does not shorten the list, so an operator can spot
  // a file that players were meant to get. The two kinds are worded apart because they are kept
  // back for different reasons.
  for (const std::string& path : result->left_out) out("left out (the player's own): " + path + "\n");
  for (const std::string& path : result->logs) out("left out (a log or crash file of a played client): " + path + "\n");
  return 0;
}
