// The launcher's own executable: the start-up check, the self-update from the
// content server, and the file mechanics shared with the recovery procedures.
//
// T is the running executable, S its staged file (T's extension replaced by
// "exe.new"), D the launcher data folder, B the backup ("kestlauncher.exe.old" in
// D). A replacement writes and checks S, renames T to B, S to T, starts the new T
// and ends; the next start deletes B.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdn/content_client.h"
#include "common/result.h"
#include "core/settings.h"

namespace kest {

inline constexpr std::uint64_t MIN_EXECUTABLE_SIZE = 65'536;

struct SelfCheckOutcome {
  enum class Kind { Proceed, Skipped, Restarted };
  Kind kind = Kind::Proceed;
  std::string text;     // Skipped: the reason (the log's and standard error's text); Restarted: the tag
  std::string text_en;  // Skipped: the reason in English

  static SelfCheckOutcome proceed() { return {}; }
  // Without an English text the reason is one of the system's own texts, which
  // exist in Russian only (a server's or the file system's error), in both languages.
  static SelfCheckOutcome skipped(std::string reason, std::optional<std::string> english = std::nullopt) {
    std::string en = english ? std::move(*english) : reason;
    return {Kind::Skipped, std::move(reason), std::move(en)};
  }
  static SelfCheckOutcome restarted(std::string tag) { return {Kind::Restarted, std::move(tag), {}}; }
  // The reason of a skipped check in the player's language, for the window.
  const std::string& reason(Language language) const { return language == Language::en ? text_en : text; }
  bool operator==(const SelfCheckOutcome&) const = default;
};

// What the self-check needs from the system. Tests replace single members (for
// example to make one rename fail, or to record restarts instead of starting).
struct SelfUpdateSystem {
  std::function<Result<std::filesystem::path>()> own_executable;  // T; error: the system's text
  std::function<Result<std::filesystem::path>()> data_folder;     // D (launcher_data_folder)
  std::function<Status(const std::filesystem::path&)> restart;    // restart_launcher
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> copy;
  // Deletes a file of the replacement; failures are ignored by every caller.
  std::function<void(const std::filesystem::path&)> remove;
  // Creates or replaces the file with the bytes and flushes it to disk.
  std::function<Status(const std::filesystem::path&, std::string_view)> write_file;
  // The content server's base URLs in the order they are tried.
  std::function<std::vector<std::string>(const LauncherSettings&)> content_bases;
  // The pauses between download attempts; empty: the client's own (sleeping).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where in its range each pause falls (ContentClient::jitter); empty: the
  // client's own (at random).
  std::function<double()> jitter;
  // Whether two existing paths lie on one volume (platform::same_volume).
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> same_volume;
  // A line for the debug log (append_debug_log).
  std::function<void(std::string_view)> log;
  // The publisher keys and the rollback memory; empty: nothing is checked.
  std::function<PublisherTrust()> publisher_trust;
};

SelfUpdateSystem real_self_update_system();

// The file name with the part after its last dot replaced by `suffix`, or with
// "." and `suffix` appended when it has no dot: kestlauncher.exe -> kestlauncher.exe.new.
std::filesystem::path with_extension_replaced(const std::filesystem::path& file, std::string_view suffix);

// Readable, not a folder, at least 64 KiB, and starting with the system's
// executable signature ("MZ" on Windows, the ELF magic on Linux).
bool is_plausible_executable(const std::filesystem::path& file);
// The same size and signature test for a downloaded body.
bool is_plausible_executable_body(std::string_view body);

// Digit runs compared as numbers, position by position, a missing one as 0.
bool is_newer_version(std::string_view offered, std::string_view current);
bool is_newer_version(std::string_view offered);  // against LAUNCHER_VERSION

// Starts the executable without arguments and does not wait.
// Error: "Не удалось перезапустить лаунчер: {}".
Status restart_launcher(const std::filesystem::path& executable);

// Deletes the staged file, the backups and their sibling names; never fails.
void remove_swap_leftovers(const std::filesystem::path& target, const SelfUpdateSystem& system = real_self_update_system());

// Replaces T by R and cleans up. T is moved aside to B; when that move fails
// because D lies on another volume than T, the backup goes beside T (T with the
// extension "exe.old") instead. Errors: "rename new: {}", "copy new: {}",
// "replace broken exe: {}" (also when T could not be replaced and the previous
// executable is still in place).
Status replace_executable(const std::filesystem::path& target, const std::filesystem::path& replacement,
                          const SelfUpdateSystem& system = real_self_update_system());

// replace_executable, then restarts T. Errors: those of the replacement and the
// restart's text.
Status swap_in_executable(const std::filesystem::path& target, const std::filesystem::path& replacement,
                          const SelfUpdateSystem& system = real_self_update_system());

// The offered build that the self-update last put in place, kept in D as
// "self-update.json": its version text and the MD5 of its bytes. A launcher that
// still reports an older version than that offer after restarting from it does
// not install the same build again.
struct InstalledOffer {
  std::string version;
  std::string md5;
  bool operator==(const InstalledOffer&) const = default;
};
inline constexpr const char* INSTALLED_OFFER_FILE = "self-update.json";
std::optional<InstalledOffer> read_installed_offer(const SelfUpdateSystem& system = real_self_update_system());
Status remember_installed_offer(const InstalledOffer& offer, const SelfUpdateSystem& system = real_self_update_system());

// The skipped check of a start that still reports `current` after installing
// `offered`: "Лаунчер {} уже установлен, но сообщает версию {}: повторное
// обновление пропущено", in English "Launcher {} is already installed but
// reports version {}: not updating it again".
SelfCheckOutcome repeated_offer_skipped(std::string_view offered, std::string_view current);

// Deletes what earlier replacements left behind; keeps plausible staged files for
// the recovery. Never fails.
void sweep_update_leftovers(const SelfUpdateSystem& system = real_self_update_system());

// The start-up step of the window mode: self-update, or recovery when T or its
// staged file calls for it. A skipped check is written to the debug log as
// "self-update skipped: " and its reason.
SelfCheckOutcome startup_self_check(const LauncherSettings& settings,
                                    const SelfUpdateSystem& system = real_self_update_system());

// The self-update procedure for T (the start-up check chooses it).
SelfCheckOutcome self_update(const LauncherSettings& settings, const std::filesystem::path& target,
                             const SelfUpdateSystem& system);

// ---- shared with the recovery --------------------------------------------------

// A connection to the content server and its remote configuration.
struct LauncherOffer {
  ContentClient client;
  std::string base;
  std::optional<LauncherRelease> release;
  PublisherTrust trust;
};

// Client, connection, "/api/config" (with publisher keys: the one checked
// during the connection) and its "launcher" section. Errors: the content
// client's texts, "config json: {}".
Result<LauncherOffer> fetch_launcher_offer(const LauncherSettings& settings, const SelfUpdateSystem& system);

enum class BodyProblem { None, Damaged, Md5Mismatch };
// The in-memory checks of a downloaded build: size and signature, then the MD5
// (exact comparison, no trimming) when the release names one.
BodyProblem check_launcher_body(std::string_view body, const LauncherRelease& release);

// With publisher keys: the build's own signature ("/launcher/{file}.minisig")
// must verify for these bytes and name the offered file; it is then
// remembered and given back, to be kept with the staged file. Without keys:
// nothing to check, nothing given. Errors: "нет подписи ({})" and the reasons
// of check_signed_document.
Result<std::optional<std::string>> check_launcher_signature(const LauncherOffer& offer,
                                                            const LauncherRelease& release, std::string_view body);

// ---- staged files and their signatures -----------------------------------------
//
// A staged file is installed at a later start without asking the server (the
// recovery from the staged file). With publisher keys it must therefore carry what vouched
// for it when the launcher staged it itself: the build's signature, kept beside
// it as S with ".minisig" appended. A file that another program put under the
// staged name (a browser's download, a dropped file) has none and is refused.

// S with ".minisig" appended: kestlauncher.exe.new -> kestlauncher.exe.new.minisig.
std::filesystem::path staged_signature_path(const std::filesystem::path& staged);

// Writes the signature beside S (when there is one; otherwise removes a stale
// one), then S itself. Errors: the system's text.
Status stage_executable(const std::filesystem::path& staged, std::string_view body,
                        const std::optional<std::string>& signature, const SelfUpdateSystem& system);

// With publisher keys: S must be at most MAX_LAUNCHER_BUILD_BYTES long and its
// kept signature (at most minisign::MAX_SIGNATURE_FILE) must verify for its
// bytes by a publisher key, with a publication not older than the remembered
// one of the name it gives. Gives what to remember. Errors: "нет подписи (нет
// файла {name})", "файл больше {} байт", the system's text, and the reasons of
// check_signed_document. Without keys: nothing to check.
Result<std::optional<AcceptedDocument>> check_staged_executable(const std::filesystem::path& staged,
                                                                const PublisherTrust& trust);

}  // namespace kest
