#include "update/self_update.h"

#include <cstddef>
#include <exception>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_read.h"
#include "platform/spawn.h"
#include "update/recovery.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// Fixed names, used alongside names derived from the running file. An executable renamed to
// "kest.exe" stages as "kest.exe.new", while the clean-ups also look for "kestlauncher.exe.new" in
// its folder.
constexpr const char* kBackupName = "kestlauncher.exe.old";
constexpr const char* kStagedName = "kestlauncher.exe.new";

Result<fs::path> real_own_executable() {
  fs::path own = platform::executable_path();
  // The system gave no path, and no reason with it.
  if (own.empty()) return fail("путь исполняемого файла лаунчера недоступен");
  return own;
}

using platform::remove_quietly;

bool metadata_readable(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(platform::for_file_calls(file), ec);
  return !ec && fs::exists(status);
}

// Keeps the whole name, extension included: "kest.bin" with ".new" gives "kest.bin.new", where
// with_extension_replaced and "exe.new" would give "kest.exe.new".
fs::path with_appended(const fs::path& file, const char* suffix) {
  fs::path name = file.filename();
  name += suffix;
  return file.parent_path() / name;
}

// The file is written, flushed and marked executable: Linux starts only files with
// the execute permission; on Windows the permission bits do not matter.
Status write_executable(const fs::path& file, std::string_view bytes) {
  if (auto written = platform::write_file_replacing(file, bytes); !written) return written;
  std::error_code ec;
  fs::permissions(platform::for_file_calls(file),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  return {};
}

// The download of the offered build failed: the lead-in in both languages and
// the detail, the system's own text unless an English one is given.
SelfCheckOutcome download_failed(const std::string& detail, std::optional<std::string> detail_en = std::nullopt) {
  return SelfCheckOutcome::skipped("Ошибка загрузки лаунчера: " + detail,
                                   "Launcher download failed: " + detail_en.value_or(detail));
}

// Both files hold the same bytes.
bool same_content(const fs::path& a, const fs::path& b) {
  // Reads both files whole into memory. One that cannot be read makes the answer false, which
  // replace_executable takes as "the target is not the new build".
  auto left = platform::read_file(a);
  auto right = platform::read_file(b);
  return left && right && *left == *right;
}

}  // namespace

// The table with the real operations behind it; another table can stand in for it without touching
// the disk or starting processes. `sleep` and `jitter` are not assigned here: fetch_launcher_offer
// overrides the client's own when they are set.
SelfUpdateSystem real_self_update_system() {
  SelfUpdateSystem s;
  s.own_executable = real_own_executable;
  s.data_folder = launcher_data_folder;
  s.restart = restart_launcher;
  s.rename = platform::rename_file;
  s.copy = platform::copy_file_over;
  s.remove = remove_quietly;
  s.write_file = write_executable;
  s.content_bases = [](const LauncherSettings& settings) { return candidate_bases(settings); };
  s.same_volume = platform::same_volume;
  s.log = append_debug_log;
  s.publisher_trust = default_publisher_trust;
  return s;
}

// Replaces what follows the last dot: "my.app.exe" with "exe.new" gives "my.app.exe.new". A name
// without a dot gains one, so "launcher" gives "launcher.exe.new". The work is done on the native
// string, so the part of the name that is kept goes through no conversion.
fs::path with_extension_replaced(const fs::path& file, std::string_view suffix) {
  const fs::path::string_type name = file.filename().native();
  const fs::path::string_type replacement = u8path(suffix).native();
  const auto dot = name.rfind(static_cast<fs::path::value_type>('.'));
  fs::path::string_type result =
      dot == fs::path::string_type::npos ? name + static_cast<fs::path::value_type>('.') : name.substr(0, dot + 1);
  result += replacement;
  return file.parent_path() / fs::path(result);
}

bool is_plausible_executable(const fs::path& file) {
  const fs::path at = platform::for_file_calls(file);
  std::error_code ec;
  const fs::file_status status = fs::status(at, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  const auto size = fs::file_size(at, ec);
  if (ec || size < MIN_EXECUTABLE_SIZE) return false;
  auto opened = platform::SharedReadFile::open(file);
  if (!opened) return false;
  std::string head(platform::EXECUTABLE_SIGNATURE.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = opened->read(head.data() + got, head.size() - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return head == platform::EXECUTABLE_SIGNATURE;
}

// The same two tests for a download still in memory, so that a damaged one is turned away before
// anything is written.
bool is_plausible_executable_body(std::string_view body) {
  return body.size() >= MIN_EXECUTABLE_SIZE && body.starts_with(platform::EXECUTABLE_SIGNATURE);
}

namespace {

// Each run of digits becomes one number and everything else merely separates: "v1.10.2" gives 1,
// 10, 2. Text without digits gives an empty list, which is_newer_version reads as all zeros.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool fits = true;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. With value
      // 1844674407370955161 a further digit 5 gives exactly UINT64_MAX and fits, while a 6 does
      // not. Once `fits` is false the loop still runs on, to consume the rest of the digits.
      if (value > (UINT64_MAX - digit) / 10) fits = false;
      if (fits) value = value * 10 + digit;
    }
    if (fits) numbers.push_back(value);  // a run too large for 64 bits is left out
  }
  return numbers;
}

}  // namespace

// Compares number by number, not as text, so 1.10 is newer than 1.9. The shorter list is padded
// with zeros: 1.2 and 1.2.0 are equal, and equal versions are not newer. The first difference
// decides.
bool is_newer_version(std::string_view offered, std::string_view current) {
  const auto a = version_numbers(offered);
  const auto b = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_newer_version(std::string_view offered) { return is_newer_version(offered, LAUNCHER_VERSION); }

// Success means the new process was started; ending the current one is left to the caller.
Status restart_launcher(const fs::path& executable) {
  platform::ProcessLaunch launch;
  launch.application = executable;
  // The quotes keep a path with spaces, such as one under "Program Files", together as one
  // argument.
  launch.command_line.assign(1, '"');
  launch.command_line += path_utf8(executable);
  launch.command_line += '"';
  if (auto started = platform::start_process(launch); !started)
    return fail("Не удалось перезапустить лаунчер: " + started.error());
  return {};
}

// Removes staged files, their signatures and backups under both the derived and the fixed names;
// for a target called kestlauncher.exe the two coincide and the second removal finds nothing. It
// deletes the staged build as well, so it must run after that build is in place or has been given
// up.
void remove_swap_leftovers(const fs::path& target, const SelfUpdateSystem& system) {
  const fs::path folder = target.parent_path();
  system.remove(with_extension_replaced(target, "exe.new"));
  system.remove(staged_signature_path(with_extension_replaced(target, "exe.new")));
  system.remove(with_extension_replaced(target, "exe.old"));
  system.remove(folder / kBackupName);
  system.remove(folder / kStagedName);
  system.remove(staged_signature_path(folder / kStagedName));
  if (auto data = system.data_folder()) system.remove(*data / kBackupName);
}

// Puts `replacement` in the target's place without starting it. The first way moves the target
// aside and renames the new file in; the second, for a target that cannot be moved, goes through a
// copy. On success the replacement is gone from its staged path.
Status replace_executable(const fs::path& target, const fs::path& replacement, const SelfUpdateSystem& system) {
  // Never put something that cannot run in T's place (a folder or a stale,
  // broken file under the staged name): the launcher would be gone.
  if (!is_plausible_executable(replacement)) return fail("rename new: файл замены повреждён");
  const auto data = system.data_folder();
  const fs::path beside = with_extension_replaced(target, "exe.old");
  // The backup goes to the data folder when there is one, otherwise beside the target. Both places
  // are cleared first, so that an old backup does not occupy the name the target is about to be
  // moved to.
  const fs::path backup = data ? *data / kBackupName : beside;
  system.remove(backup);
  system.remove(beside);

  // A launcher on another drive than its data folder (D:\Games with the data
  // folder on C:) cannot be moved there: its backup goes beside it, where a
  // rename always stays on its volume.
  bool moved_aside = static_cast<bool>(system.rename(target, backup));
  // A second attempt makes sense only if the first went to another volume. Without a data folder
  // `backup` already is `beside`, and the same rename would be repeated.
  if (!moved_aside && data && system.same_volume && !system.same_volume(target, *data))
    moved_aside = static_cast<bool>(system.rename(target, beside));

  if (moved_aside) {
    if (auto moved = system.rename(replacement, target); !moved) {
      (void)system.rename(backup, target);
      return fail("rename new: " + moved.error());
    }
  } else {
    // T cannot be moved aside (for example, B lies on another volume): go through
    // a swap file next to T.
    const fs::path swap = with_extension_replaced(target, "exe.swap");
    system.remove(swap);
    // Copied, not moved: the replacement stays whole under its staged name until the target is
    // known to hold the new build.
    if (auto copied = system.copy(replacement, swap); !copied) return fail("copy new: " + copied.error());
    system.remove(target);
    if (auto moved = system.rename(swap, target); !moved) {
      (void)system.copy(swap, target);
      system.remove(swap);
      if (!is_plausible_executable(target)) return fail("replace broken exe: " + moved.error());
      // A running executable can be neither deleted nor overwritten: T may still
      // be the previous build. Restarting it would meet the same offer again and
      // restart without end, so this counts as a failed replacement; the staged
      // file stays for the next start.
      if (!same_content(target, replacement)) return fail("replace broken exe: " + moved.error());
    }
    // This way only copied the replacement, so it still exists. It is removed by its own path
    // because the clean-up below knows just the usual staged names, and a plausible staged file
    // would be installed again at the next start.
    system.remove(replacement);
  }

  // Where the system refuses to delete the image of a running program, the backup survives this
  // call, and sweep_update_leftovers can remove it later.
  remove_swap_leftovers(target, system);
  return {};
}

// An error does not tell whether the target changed: it may come from the replacement or, with the
// new build already in place, from the restart. self_update makes the two calls itself because it
// has to write its record between them.
Status swap_in_executable(const fs::path& target, const fs::path& replacement, const SelfUpdateSystem& system) {
  if (auto replaced = replace_executable(target, replacement, system); !replaced) return replaced;
  return system.restart(target);
}

// A missing folder, an unreadable file, broken JSON or a field of the wrong type all give nullopt,
// and self_update then treats the offer as not yet installed.
std::optional<InstalledOffer> read_installed_offer(const SelfUpdateSystem& system) {
  auto data = system.data_folder();
  if (!data) return std::nullopt;
  auto text = platform::read_file(*data / INSTALLED_OFFER_FILE);
  if (!text) return std::nullopt;
  // Both parsing and reading the fields can throw; an exception that escaped would stop the
  // start-up check over a mere record.
  try {
    const auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object() || !doc.contains("version") || !doc.contains("md5")) return std::nullopt;
    const auto& version = doc.at("version");
    const auto& md5 = doc.at("md5");
    if (!version.is_string() || !md5.is_string()) return std::nullopt;
    return InstalledOffer{version.get<std::string>(), md5.get<std::string>()};
  } catch (const std::exception&) {
    return std::nullopt;  // a damaged record counts as none
  }
}

Status remember_installed_offer(const InstalledOffer& offer, const SelfUpdateSystem& system) {
  auto data = system.data_folder();
  if (!data) return fail(data.error());
  const nlohmann::json doc = {{"version", offer.version}, {"md5", offer.md5}};
  // Written directly, not through system.write_file, which in the real table also marks the file
  // executable.
  return platform::write_file_replacing(*data / INSTALLED_OFFER_FILE, doc.dump(2));
}

SelfCheckOutcome repeated_offer_skipped(std::string_view offered, std::string_view current) {
  return SelfCheckOutcome::skipped("Лаунчер " + std::string(offered) + " уже установлен, но сообщает версию " +
                                       std::string(current) + ": повторное обновление пропущено",
                                   "Launcher " + std::string(offered) + " is already installed but reports version " +
                                       std::string(current) + ": not updating it again");
}

// Clears what earlier updates left behind. Of the table it uses just the two path lookups; the
// removals act on the disk directly.
void sweep_update_leftovers(const SelfUpdateSystem& system) {
  if (auto target = system.own_executable()) {
    const fs::path folder = target->parent_path();
    const bool unicode = is_valid_unicode_name(target->filename());
    remove_quietly(folder / kBackupName);
    if (unicode) {
      remove_quietly(with_appended(*target, ".old"));
      remove_quietly(with_extension_replaced(*target, "exe.old"));
    }
    std::vector<fs::path> staged{folder / kStagedName};
    if (unicode) staged.push_back(with_appended(*target, ".new"));
    staged.push_back(with_extension_replaced(*target, "exe.new"));
    // A plausible staged file stays, with its signature, for choose_self_check to install. The
    // second test looks again after the removal: the signature goes if the staged file is now
    // absent, and stays if it could not be deleted.
    for (const fs::path& file : staged) {
      if (metadata_readable(file) && !is_plausible_executable(file)) remove_quietly(file);
      // A kept signature goes with its staged file.
      if (!metadata_readable(file)) remove_quietly(staged_signature_path(file));
    }
  }
  if (auto data = system.data_folder()) {
    remove_quietly(*data / kBackupName);
    remove_quietly(*data / "update.exe.old");
  }
}

// Connects, fetches the configuration and reads the launcher's section from it. The client, the
// base address and the trust travel on in the offer, so the build and its signature are fetched
// from the same server and judged by the same keys.
Result<LauncherOffer> fetch_launcher_offer(const LauncherSettings& settings, const SelfUpdateSystem& system) {
  auto client = build_content_client(LAUNCHER_VERSION);
  if (!client) return fail(client.error());
  if (system.sleep) client->sleep = system.sleep;
  if (system.jitter) client->jitter = system.jitter;
  PublisherTrust trust = system.publisher_trust ? system.publisher_trust() : PublisherTrust{};
  auto connection = connect_content_server(*client, system.content_bases(settings), trust);
  if (!connection) return fail(connection.error());
  auto text = fetch_config_text(*client, *connection);
  if (!text) return fail(text.error());
  auto config = read_remote_config(*text);
  if (!config) return fail("config json: " + config.error());
  // The release may be empty when the configuration offers no launcher. That is not an error here,
  // so callers must test it before use.
  return LauncherOffer{std::move(*client), connection->base, launcher_release(*config), std::move(trust)};
}

// Has three results: an error when the signature is missing or refused, success with nullopt when
// no signature is required, and success with the signature's text when it was accepted.
Result<std::optional<std::string>> check_launcher_signature(const LauncherOffer& offer,
                                                            const LauncherRelease& release, std::string_view body) {
  if (!offer.trust.required) return std::optional<std::string>{};
  auto signature = get_text(offer.client, launcher_url(offer.base, release.file) + std::string(SIGNATURE_SUFFIX),
                            minisign::MAX_SIGNATURE_FILE);
  if (!signature) return fail("нет подписи (" + signature.error() + ")");
  auto accepted = check_signed_document(offer.trust, release.file, body, *signature);
  if (!accepted) return fail(accepted.error());
  // A store that cannot be written was reported when the documents of this
  // offer were accepted; the build is vouched for all the same.
  (void)remember_accepted(offer.trust, {*accepted});
  // The text is handed back so that stage_executable can keep it beside the build, where
  // check_staged_executable verifies it again at a later start without the server.
  return std::optional<std::string>(std::move(*signature));
}

// "kestlauncher.exe.new" gives "kestlauncher.exe.new.minisig". Writers, checks and clean-ups all
// take the name from here, so the pair stays together.
fs::path staged_signature_path(const fs::path& staged) { return with_appended(staged, ".minisig"); }

Status stage_executable(const fs::path& staged, std::string_view body, const std::optional<std::string>& signature,
                        const SelfUpdateSystem& system) {
  const fs::path kept = staged_signature_path(staged);
  // The signature is written first: a process stopped in between leaves a lone signature, which
  // the sweep removes, and not a build that would be refused for lacking one. Without a signature
  // an old one is removed, as it would not belong to the new bytes.
  if (signature) {
    if (auto written = system.write_file(kept, *signature); !written) return written;
  } else {
    system.remove(kept);
  }
  auto written = system.write_file(staged, body);
  // The build did not get written, so its signature must not stay behind alone.
  if (!written) system.remove(kept);
  return written;
}

namespace {

// The whole file when it is at most `limit` bytes; `too_long` is the error otherwise.
Result<std::string> read_bounded(const fs::path& file, std::uint64_t limit, const std::string& too_long) {
  std::error_code ec;
  const auto size = fs::file_size(platform::for_file_calls(file), ec);
  if (ec) return fail(platform::error_text(ec));
  if (size > limit) return fail(too_long);
  auto bytes = platform::read_file(file);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > limit) return fail(too_long);  // it grew in between
  return bytes;
}

}  // namespace

// Success with nullopt means that no signature is required, so nothing was checked. Otherwise the
// accepted document is returned without being recorded; recover_from_staged records it after the
// swap has succeeded.
Result<std::optional<AcceptedDocument>> check_staged_executable(const fs::path& staged, const PublisherTrust& trust) {
  if (!trust.required) return std::optional<AcceptedDocument>{};
  const fs::path kept = staged_signature_path(staged);
  if (!metadata_readable(kept)) return fail("нет подписи (нет файла " + path_utf8(kept.filename()) + ")");
  const auto refused = [](const std::string& why) { return fail("подпись не прошла проверку (" + why + ")"); };
  auto signature = read_bounded(kept, minisign::MAX_SIGNATURE_FILE,
                                "файл подписи больше " + std::to_string(minisign::MAX_SIGNATURE_FILE) + " байт");
  if (!signature) return refused(signature.error());
  auto body = read_bounded(staged, MAX_LAUNCHER_BUILD_BYTES,
                           "файл больше " + std::to_string(MAX_LAUNCHER_BUILD_BYTES) + " байт");
  if (!body) return fail(body.error());
  // The name the build was published under, from the trusted comment: the
  // check below verifies that comment too, and the rollback memory of that name.
  auto parsed = minisign::parse_signature(*signature);
  if (!parsed) return refused(parsed.error());
  // The server has not been asked at this point, so the comment is the one source for the
  // published name; the staged file's own name says nothing about it.
  auto comment = minisign::parse_trusted_comment(parsed->trusted_comment);
  if (!comment) return refused("доверенный комментарий: " + comment.error());
  auto accepted = check_signed_document(trust, comment->file, *body, *signature);
  if (!accepted) return fail(accepted.error());
  return std::optional<AcceptedDocument>(std::move(*accepted));
}

// Plausibility comes first, so an error page served in place of the build is reported as damaged
// and not as an MD5 mismatch. Without an MD5 in the release that is the whole check; a digest that
// cannot be computed counts as a mismatch.
BodyProblem check_launcher_body(std::string_view body, const LauncherRelease& release) {
  if (!is_plausible_executable_body(body)) return BodyProblem::Damaged;
  if (release.md5) {
    auto digest = md5_bytes(body);
    if (!digest || *digest != *release.md5) return BodyProblem::Md5Mismatch;
  }
  return BodyProblem::None;
}

// Proceed means there is nothing to install, Skipped that the attempt ended with a reason to
// report, Restarted that the new build has been started. Nothing is written beside the executable
// until the download has passed its checks.
SelfCheckOutcome self_update(const LauncherSettings& settings, const fs::path&, const SelfUpdateSystem& system) {
  auto offer = fetch_launcher_offer(settings, system);
  if (!offer) return SelfCheckOutcome::skipped(offer.error());
  if (!offer->release) return SelfCheckOutcome::proceed();  // no "launcher" section: nothing offered
  const LauncherRelease& release = *offer->release;
  if (!is_newer_version(release.version)) return SelfCheckOutcome::proceed();

  // This launcher may be the very build the offer names, installed at an earlier
  // start, whose executable reports an older version than the offer says: taking
  // it again would download, replace and restart at every start, without end.
  const std::optional<InstalledOffer> installed = read_installed_offer(system);
  // Both version and digest must match, so a rebuilt file published under the same version number
  // is still installed.
  auto installed_before = [&](const std::string& digest) {
    return installed && installed->version == release.version && installed->md5 == digest;
  };
  const SelfCheckOutcome repeated = repeated_offer_skipped(release.version, LAUNCHER_VERSION);
  // With an MD5 in the release a repeat is recognised before the download; without one it takes
  // the digest of the downloaded body, compared below.
  if (release.md5 && installed_before(*release.md5)) return repeated;

  auto body = get_bytes_with_retries(offer->client, launcher_url(offer->base, release.file));
  if (!body) return download_failed(body.error());
  switch (check_launcher_body(*body, release)) {
    case BodyProblem::Damaged: return download_failed("файл повреждён", "the file is damaged");
    case BodyProblem::Md5Mismatch: return download_failed("md5 не совпал", "MD5 mismatch");
    case BodyProblem::None: break;
  }
  auto signature = check_launcher_signature(*offer, release, *body);
  if (!signature) return download_failed(signature.error());
  auto digest = md5_bytes(*body);
  if (!digest) return download_failed(digest.error());
  if (installed_before(*digest)) return repeated;

  auto target = system.own_executable();
  if (!target) return SelfCheckOutcome::skipped(target.error());
  // Staged in the target's own folder, so that the final rename stays on one volume.
  const fs::path staged = with_extension_replaced(*target, "exe.new");
  if (auto written = stage_executable(staged, *body, *signature, system); !written)
    return SelfCheckOutcome::skipped(written.error());
  // The body was checked in memory; this looks at what reached the disk, by size and opening
  // bytes.
  if (!is_plausible_executable(staged)) {
    remove_quietly(staged);
    remove_quietly(staged_signature_path(staged));
    return download_failed("записанный файл повреждён", "the written file is damaged");
  }
  // On failure the staged file and its signature are left in place, and the next start tries them
  // through recover_from_staged.
  if (auto replaced = replace_executable(*target, staged, system); !replaced)
    return SelfCheckOutcome::skipped(replaced.error());
  // Remembered before the new process starts, which reads it at once. Without a
  // data folder nothing can be kept; the update itself stands.
  (void)remember_installed_offer(InstalledOffer{release.version, *digest}, system);
  // A failed restart is reported as skipped although the new build is already in place and
  // recorded; it will run at the next start.
  if (auto restarted = system.restart(*target); !restarted) return SelfCheckOutcome::skipped(restarted.error());
  return SelfCheckOutcome::restarted(release.version);
}

namespace {

// A plausible staged file wins even over a sound target, so an interrupted update is finished
// without the network. Otherwise a sound target looks for an update and a damaged one is
// downloaded anew. One path is taken per start: if the staged file is refused, no update is sought
// until the next one.
SelfCheckOutcome choose_self_check(const LauncherSettings& settings, const SelfUpdateSystem& system) {
  auto target = system.own_executable();
  if (!target) return SelfCheckOutcome::skipped(target.error());
  const fs::path staged = with_extension_replaced(*target, "exe.new");
  const bool target_ok = is_plausible_executable(*target);
  const bool staged_ok = is_plausible_executable(staged);

  if (staged_ok) return recover_from_staged(*target, staged, system);
  if (target_ok) return self_update(settings, *target, system);
  return recover_from_content_server(settings, *target, system);
}

}  // namespace

// Only a skipped outcome is logged, and only if the table has a log function; the outcome itself
// is returned unchanged.
SelfCheckOutcome startup_self_check(const LauncherSettings& settings, const SelfUpdateSystem& system) {
  SelfCheckOutcome outcome = choose_self_check(settings, system);
  if (outcome.kind == SelfCheckOutcome::Kind::Skipped && system.log) system.log("self-update skipped: " + outcome.text);
  return outcome;
}

}  // namespace kest
