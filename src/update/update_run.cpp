// The game update run: plan from the manifest, space and access checks, clearing,
// downloads each checked against its digest, a final check of every file, and the
// removal of plugin DLLs the server no longer lists.
#include "update/update_run.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <optional>
#include <set>
#include <system_error>

#include "cdn/block_digests.h"
#include "cdn/download.h"
#include "cdn/read_ahead.h"
#include "common/ordered_parallel.h"
#include "common/parallel_for.h"
#include "common/saturating.h"
#include "common/text_case.h"
#include "core/data_folder.h"
#include "core/digest_record.h"
#include "core/file_check.h"
#include "core/game_paths.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/links.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "update/download_meter.h"
#include "update/link_guard.h"
#include "update/user_folders.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kElevatedDone = "Обновление завершено (с правами администратора)";
constexpr std::string_view kNoSpacePrefix = "Недостаточно места на диске";

// How many times one run follows the server to a newer publication before it
// gives up: a release a week, so a run sees more than one only when something
// is wrong with the server.
constexpr int MAX_REPLANS = 3;

std::uint8_t whole_percent(std::uint64_t done, std::uint64_t total) {
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(mul_saturating(done, 100) / total, 99));
}

RunProgress elevated_done_record() {
  RunProgress record;
  record.status = kElevatedDone;
  record.stage = Stage::ReadyToPlay;
  record.percent = 100;
  record.finished = true;
  return record;
}

RunProgress error_record(const std::string& error) {
  RunProgress record;
  record.status = error;
  record.error = error;
  record.finished = true;
  return record;
}

fs::path plugins_folder(const fs::path& game_folder) { return game_folder / "BepInEx" / "plugins"; }

// A path reduced to what decides which file it names: its components, without
// empty ones, "/" and "\" alike, and with letter case folded where the file
// system ignores it.
std::vector<std::string> path_key(const fs::path& p, bool ignore_case) {
  std::vector<std::string> key;
  std::string text = path_utf8(p);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") key.push_back(ignore_case ? lower_case_text(part) : part);
    start = end + 1;
  }
  return key;
}

bool has_dll_extension(const fs::path& file) {
  return ascii_iequals(path_utf8(file.extension()), ".dll");
}

std::string mib_text(std::uint64_t bytes) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1048576.0,
                               std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

// The status while the plan's pass reads files: "Проверка файлов: 3/120 ·
// 512.0/2048.0 МБ", in the player's language.
std::string checking_status(Language language, const CheckProgress& p) {
  const std::string files = std::to_string(p.files_done) + "/" + std::to_string(p.files_total);
  const std::string bytes = mib_text(p.bytes_done) + "/" + mib_text(p.bytes_total);
  return language == Language::en ? "Checking files: " + files + " · " + bytes + " MB"
                                  : "Проверка файлов: " + files + " · " + bytes + " МБ";
}

// The server published a newer release while the run was downloading: the
// plan is made again from it.
std::string replanned_text(Language language) {
  return language == Language::en ? "A new release came out: updating to it" : "Вышла новая версия: обновляем до неё";
}

// A download could not reach the server and waits for the network (a laptop
// that slept, Wi-Fi lost).
std::string network_wait_text(Language language) {
  return language == Language::en ? "No connection to the update server: waiting for the network to come back…"
                                  : "Нет связи с сервером обновлений: ждём, пока вернётся сеть…";
}

// The server's release moved on more often than a run follows it.
std::string still_moving_text(Language language) {
  return language == Language::en
             ? "The update server kept publishing new releases during the update. Run the update again later."
             : "Сервер обновлений всё время публикует новые версии. Запустите обновление позже.";
}

// A file another program kept from being replaced through all of the
// placement's pauses.
std::string held_file_text(Language language, const std::string& path) {
  return language == Language::en
             ? "The file " + path +
                   " is in use by another program (the game, an antivirus scan). Close it and run the update again."
             : "Файл " + path +
                   " занят другой программой (игрой, проверкой антивируса). Закройте её и запустите обновление снова.";
}

// One update run. perform() goes through the steps in order; each step either
// succeeds or gives the text that ends the run.
class Run {
 public:
  Run(ProgressSender& progress, fs::path game_folder, const LauncherSettings& settings, const UpdateSystem& env)
      : progress_(progress), game_(std::move(game_folder)), settings_(settings), env_(env) {}

  Result<RunProgress> perform();
  // The last record, ended as cancelled: files already in place stay.
  RunProgress cancelled_record() const;
  // Keeps what the run learnt of the files' digests for the next run, whatever
  // its outcome.
  void save_record();
  // Planned files not (yet) put in place or skipped: 0 until the plan is made.
  std::uint64_t files_left() const { return plan_.size() > done_ ? plan_.size() - done_ : 0; }
  // Files put in place (or passed over as missing on the server) so far, over
  // every plan of the run.
  std::uint64_t files_done() const { return done_ + carried_.size(); }

 private:
  bool cancelled() const { return env_.cancel.cancelled(); }
  void send(std::string status) {
    record_.status = std::move(status);
    progress_.send(record_);
  }
  bool may_elevate() const { return !env_.is_elevated() && !env_.is_update_helper(); }
  // A run with the administrator's rights (or the helper that has them) passes
  // through no link inside the game folder: an unelevated program could have
  // planted one to point its deletions and writes elsewhere.
  bool follows_no_links() const { return !may_elevate(); }
  // The game folder resolved to its final path and opened once: every change
  // the elevated run makes in it goes through folders reached from there. A
  // game folder not there yet is made only with `make` (a first installation
  // into a protected folder, once the run knows what to place); without it
  // nothing is opened.
  Status open_game_folder(bool make);
  // The run's client places every file through the opened game folder.
  void place_through_opened_folder();
  // The opened game folder for the elevated run, nothing for the other one.
  const OpenedGameFolder* through() const { return opened_ ? &*opened_ : nullptr; }

  // The client, a working mirror, its configuration (empty when it cannot be
  // had) and the manifest's entries without the local-only ones.
  Status connect();
  // Takes the connection's manifest (and its list of files) as the run's.
  Status adopt(ContentServerConnection& connection);
  // After a download whose bytes were not the planned file's, or whose digest
  // address the server no longer has: the signed documents read again from
  // the same mirror, with every check of the connection. A newer publication
  // than the run's (nothing when the documents did not move on, or were
  // refused); an error when the run has followed the server MAX_REPLANS times.
  Result<std::optional<ContentServerConnection>> newer_publication();
  // The plan made again from the newer publication; files already placed
  // that it changed are fetched again.
  Status replan();
  // The remembered digests of this game folder, when the run may keep them.
  void load_record();
  // The entries whose file is missing or differs, in manifest order. Files
  // are read only where their remembered digest cannot be trusted.
  Status build_plan();
  void report_checking(const CheckProgress& progress);
  // A file of the run is in place with this digest, checked now.
  void saw(const std::string& path, const platform::FileStamp& stamp, const std::string& md5, std::int64_t checked_ns);
  Status check_space();
  // An elevated copy of the launcher does the whole update instead.
  Result<RunProgress> update_elevated();
  Status clear_folders();
  // Entries whose file the clearing took join the plan, in manifest order.
  void plan_cleared_files();
  // The plan's files in order, the next ones fetched ahead meanwhile; made
  // again whenever the server moves on to a newer publication meanwhile.
  Status download_plan();
  // One plan's downloads, up to the end or to a newer publication.
  Status download_planned();
  Status download_entry(std::size_t index, ReadAhead& ahead);
  // Every file in place must match its digest now.
  Status final_check();
  // Deletes the files the launcher had for an earlier manifest that this one
  // no longer lists, where they are still what the launcher had.
  Status remove_dropped_files();
  RunProgress final_record() const;

  ProgressSender& progress_;
  fs::path game_;
  std::optional<OpenedGameFolder> opened_;
  const LauncherSettings& settings_;
  const UpdateSystem& env_;
  RunProgress record_;

  std::optional<ContentClient> client_;
  std::string base_;
  // The accepted manifest's publication time (with publisher keys): an elevated
  // helper is told it and takes nothing older.
  std::optional<std::uint64_t> published_at_;
  // The accepted manifest's text, as served.
  std::string manifest_;
  // A newer publication found while a file was downloaded: the downloads under
  // way end and the plan is made again from it.
  std::optional<ContentServerConnection> moved_on_;
  int replans_ = 0;
  // Paths placed or passed over by earlier plans that the current one does
  // not take again.
  std::set<std::string> carried_;
  RemoteConfig config_;
  std::vector<ManifestEntry> entries_;
  std::vector<ManifestEntry> plan_;
  std::uint64_t done_ = 0;
  std::uint64_t total_bytes_ = 0;
  // Lengths known for planned files (listed, or announced by HEAD for the
  // space estimate), and the plan's bytes when every one is known (0
  // otherwise): the percentage then follows bytes.
  std::map<std::string, std::uint64_t> announced_;
  std::uint64_t planned_bytes_ = 0;
  RunSpeed speed_;
  // The share of the download done after `files` files and `bytes` placed.
  std::uint8_t download_percent(std::uint64_t files, std::uint64_t bytes) const;
  std::set<std::string> skipped_;

  std::optional<fs::path> record_file_;
  DigestRecord remembered_;
  // What this run checked of each file: the stamp and digest of the bytes read
  // or trusted. A file whose stamp is still that one needs no second reading.
  std::unordered_map<std::string, RememberedDigest> seen_;
  // Each entry's place in the game folder, as the plan's pass found it.
  std::vector<std::optional<fs::path>> destinations_;
  DownloadMeter::Clock::time_point last_checking_report_{};
  // The status shown before a download began to wait for the network.
  std::string status_before_wait_;
};

Result<RunProgress> Run::perform() {
  send("Проверка обновлений...");
  if (follows_no_links())
    if (auto st = open_game_folder(false); !st) return st.failure();
  // The elevated run changes nothing by path: with no game folder yet there is
  // nothing to unlock.
  if (opened_ || !follows_no_links()) {
    const auto link = opened_ ? unlock_user_folders(*opened_) : unlock_user_folders(game_);
    if (link && follows_no_links()) return link_refused(*link);
  }
  remove_stale_temporaries();
  if (auto st = connect(); !st) return st.failure();
  load_record();
  if (auto st = build_plan(); !st) return st.failure();
  if (follows_no_links() && !opened_) {
    if (auto st = open_game_folder(true); !st) return st.failure();
    place_through_opened_folder();
  }
  if (!plan_.empty()) {
    if (auto st = check_space(); !st) return st.failure();
    if (!env_.probe_writable(plugins_folder(game_)) && may_elevate()) return update_elevated();
    record_.stage = Stage::DownloadingUpdate;
    send("Найдено файлов для обновления: " + std::to_string(plan_.size()));
    if (auto st = clear_folders(); !st) return st.failure();
    plan_cleared_files();
    if (auto st = download_plan(); !st) return st.failure();
  }
  if (auto st = final_check(); !st) return st.failure();
  if (auto st = remove_dropped_files(); !st) return st.failure();
  if (auto st = remove_stray_plugins(game_, entries_, env_.file_names_ignore_case, through()); !st)
    return st.failure();
  return final_record();
}

Status Run::open_game_folder(bool make) {
  std::error_code ec;
  if (!fs::exists(platform::for_file_calls(game_), ec)) {
    if (!make) return {};
    fs::create_directories(platform::for_file_calls(game_), ec);
  }
  // The game folder itself may be a link the player made, or lie below one:
  // resolved once, so that only links below it count.
  if (auto real = platform::final_path(game_)) game_ = std::move(*real);
  auto opened = OpenedGameFolder::open(game_, env_.opened_folder);
  if (!opened) return fail("Не удалось открыть " + platform::shown_path(game_) + ": " + opened.error(), opened.code());
  opened_ = std::move(*opened);
  return {};
}

Status Run::connect() {
  auto client = env_.build_client(LAUNCHER_VERSION);
  if (!client.ok()) return client.failure();
  client_ = std::move(client.value());
  client_->cancel = env_.cancel;
  // While a download waits for the network the footer says so; the status it
  // had comes back when the wait is over.
  client_->network_waiting = [this](bool waiting) {
    if (waiting) {
      status_before_wait_ = record_.status;
      send(network_wait_text(settings_.language));
    } else {
      send(status_before_wait_);
    }
  };
  const PublisherTrust trust = env_.publisher_trust ? env_.publisher_trust() : PublisherTrust{};
  auto connection = connect_content_server(*client_, env_.bases(settings_), trust);
  if (!connection.ok()) return connection.failure();
  base_ = connection->base;
  return adopt(*connection);
}

Status Run::adopt(ContentServerConnection& connection) {
  published_at_ = connection.manifest_published_at;
  // The run goes on; the player hears that rollbacks are not remembered.
  if (connection.memory_warning) send(*connection.memory_warning);
  // With publisher keys the configuration came, checked, with the connection.
  if (auto text = fetch_config_text(*client_, connection); text.ok()) {
    if (auto parsed = read_remote_config(*text); parsed.ok()) config_ = std::move(parsed.value());
  }
  auto listed = read_manifest_files(connection.manifest);
  if (!listed.ok()) return listed.failure();
  std::vector<ManifestEntry> entries = std::move(listed.value());
  // Every file bound to its listed length and SHA-256 where the server has the list.
  if (connection.files)
    if (auto st = attach_file_list(*connection.files, connection.manifest, entries); !st)
      return fail("Данные сервера обновлений не прошли проверку подписи. " + st.error());
  if (auto st = check_path_lengths(game_, entries); !st) return st;
  entries_ = std::move(entries);
  manifest_ = std::move(connection.manifest);
  // Paths past Windows' short limit: the run works in the "\\?\" form.
  if (reaches_short_path_limit(game_, entries_)) game_ = platform::long_path(game_);
  // Block indexes are used only as the server's list of them names them.
  // With publisher keys, only as a signed list names them. The list is the
  // one published with this manifest: read afresh for each.
  const PublisherTrust trust = env_.publisher_trust ? env_.publisher_trust() : PublisherTrust{};
  ListedIndexes indexes =
      listed_indexes([client = *client_, base = base_, trust] { return fetch_block_digests(client, base, trust); });
  client_->check_block_index = std::move(indexes.check);
  client_->block_index_sha256 = std::move(indexes.sha256);
  if (opened_) place_through_opened_folder();
  return {};
}

void Run::place_through_opened_folder() {
  opened_->name_as(game_);
  // Nothing placed with elevation is ever a file in the player's temporary
  // folder, nor placed by a path.
  client_->destination_folder = [game = *opened_](const fs::path& folder) { return game.reach(folder, true); };
}

Result<std::optional<ContentServerConnection>> Run::newer_publication() {
  using Found = std::optional<ContentServerConnection>;
  PublisherTrust trust = env_.publisher_trust ? env_.publisher_trust() : PublisherTrust{};
  // Nothing older than what this run accepted, whatever the memory holds.
  if (published_at_) {
    auto& floor = trust.accepted_before[std::string(MANIFEST_DOCUMENT)];
    floor = std::max(floor, *published_at_);
  }
  auto connection = connect_content_server(*client_, std::vector<std::string>{base_}, trust);
  // Refused (a signature, a rollback, a list of another manifest) or out of
  // reach: the failed download is judged as it always was.
  if (!connection.ok()) return Found{};
  if (connection->manifest == manifest_) return Found{};
  if (published_at_ && (!connection->manifest_published_at || *connection->manifest_published_at <= *published_at_))
    return Found{};
  if (replans_ >= MAX_REPLANS) return fail(still_moving_text(settings_.language));
  ++replans_;
  return Found{std::move(*connection)};
}

Status Run::replan() {
  ContentServerConnection connection = std::move(*moved_on_);
  moved_on_.reset();
  for (std::size_t i = 0; i < done_ && i < plan_.size(); ++i) carried_.insert(plan_[i].path);
  if (auto st = adopt(connection); !st) return st;
  send(replanned_text(settings_.language));
  // The remembered digests of what this run placed make the check cheap; a
  // file placed from the earlier release that this one changed is planned
  // again like any other.
  if (auto st = build_plan(); !st) return st;
  for (const ManifestEntry& entry : plan_) carried_.erase(entry.path);
  done_ = 0;
  skipped_.clear();
  announced_.clear();
  if (!plan_.empty())
    if (auto st = check_space(); !st) return st;
  record_.stage = Stage::DownloadingUpdate;
  return {};
}

void Run::load_record() {
  if (!env_.data_folder) return;
  auto folder = env_.data_folder();
  if (!folder) return;
  record_file_ = digest_record_path(*folder, game_);
  remembered_ = DigestRecord::load(*record_file_, game_);
  remembered_.set_settle_time(env_.stamp_settle_time);
}

void Run::save_record() {
  if (!record_file_ || !remembered_.changed()) return;
  // A record that cannot be written only costs the next run a reading.
  (void)remembered_.save(*record_file_);
}

void Run::saw(const std::string& path, const platform::FileStamp& stamp, const std::string& md5,
              std::int64_t checked_ns) {
  RememberedDigest digest{stamp, md5, checked_ns};
  if (record_file_) remembered_.remember(path, digest);
  seen_[path] = std::move(digest);
}

Status Run::build_plan() {
  CheckOptions options;
  options.record = record_file_ ? &remembered_ : nullptr;
  options.cancel = env_.cancel;
  options.progress = [this](const CheckProgress& p) { report_checking(p); };
  auto checked = check_files(game_, entries_, options);
  if (!checked) return checked.failure();
  plan_.clear();
  destinations_.clear();
  destinations_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const CheckedFile& file = (*checked)[i];
    destinations_.push_back(file.destination);
    if (!file.matches(entries_[i])) {
      plan_.push_back(entries_[i]);
    } else if (file.stamp) {
      seen_[entries_[i].path] = RememberedDigest{*file.stamp, *file.md5, 0};
    }
  }
  // The checking's share of the bar ends with it.
  record_.percent = 0;
  return {};
}

void Run::report_checking(const CheckProgress& p) {
  const auto now = client_->now ? client_->now() : DownloadMeter::Clock::now();
  const bool first = p.files_done == 0 && p.bytes_done == 0;
  const bool last = p.files_done == p.files_total;
  if (!first && !last && now - last_checking_report_ < REPORT_INTERVAL) return;
  last_checking_report_ = now;
  const double fraction = p.bytes_total != 0 ? static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total)
                          : p.files_total != 0 ? static_cast<double>(p.files_done) / static_cast<double>(p.files_total)
                                               : 0.0;
  record_.percent = static_cast<std::uint8_t>(std::clamp(fraction * 100.0, 0.0, 99.0));
  send(checking_status(settings_.language, p));
}

Status Run::check_space() {
  const std::uint64_t estimate = estimate_download_size(*client_, base_, plan_, announced_);
  send("Проверка места на диске...");
  if (auto st = check_free_space(game_, estimate, env_.available_bytes); !st) return st;
  // Files arrive in the temporary folder first. On a volume of its own it holds
  // at once what the read-ahead may keep and the file the run is at.
  const fs::path temp = nearest_existing(download_temp_folder());
  const fs::path game = nearest_existing(game_);
  const bool one_volume = env_.same_volume ? env_.same_volume(temp, game) : platform::same_volume(temp, game);
  if (one_volume) return {};
  std::uint64_t largest = 0;
  for (const auto& [path, length] : announced_) largest = std::max(largest, length);
  const std::uint64_t needed = std::min(estimate, add_saturating(largest, ReadAheadLimits{}.bytes));
  if (auto st = check_free_space(temp, needed, env_.available_bytes); !st)
    return fail(st.error() + " (временные файлы: " + path_utf8(temp) + ")", ErrorCode::DiskFull);
  return {};
}

Result<RunProgress> Run::update_elevated() {
  send("Нужны права администратора для записи файлов...");
  record_file_.reset();  // the elevated run keeps the record of what it finds
  auto elevated = env_.run_elevated_update(game_, published_at_);
  if (!elevated.ok()) return elevated.failure();
  if (*elevated != 0) return fail(elevated_exit_message(game_, *elevated));
  RunProgress done = record_;
  done.status = kElevatedDone;
  done.stage = Stage::ReadyToPlay;
  done.percent = 100;
  done.finished = true;
  done.files_updated = plan_.size();
  return done;
}

Status Run::clear_folders() {
  if (cancelled()) return cancelled_error();
  if (auto cleared = clear_listed_folders(game_, clear_before_update(config_), through()); !cleared)
    return fail(explain_access_error(game_, cleared.failure()), cleared.code());
  return {};
}

void Run::plan_cleared_files() {
  // The plan was made before the clearing, which may take up-to-date files of
  // the manifest with it (BepInEx/plugins listed for clearing): those come back
  // like any planned file.
  std::vector<ManifestEntry> plan;
  std::size_t next = 0;  // the plan is a subsequence of the entries
  for (const ManifestEntry& entry : entries_) {
    if (next < plan_.size() && plan_[next] == entry) {
      plan.push_back(plan_[next++]);
      continue;
    }
    auto destination = join_game_path(game_, entry.path);
    std::error_code ec;
    if (destination.ok() && !fs::exists(*destination, ec)) plan.push_back(entry);
  }
  plan_ = std::move(plan);
}

Status Run::download_plan() {
  for (;;) {
    if (auto st = download_planned(); !st) return st;
    if (!moved_on_) return {};
    if (auto st = replan(); !st) return st;
  }
}

Status Run::download_planned() {
  std::vector<std::string> paths;
  paths.reserve(plan_.size());
  for (const ManifestEntry& entry : plan_) {
    // A file with an old version in place comes by its own try, which can take
    // just the changed blocks; fetched ahead it would come whole.
    const auto destination = join_game_path(game_, entry.path);
    paths.push_back(destination && has_old_version_for_delta(*destination) ? std::string() : entry.path);
  }
  // What a killed run staged beside the files it was placing.
  std::set<fs::path> folders;
  for (const ManifestEntry& entry : plan_)
    if (auto destination = join_game_path(game_, entry.path)) folders.insert(destination->parent_path());
  for (const fs::path& folder : folders) {
    if (!opened_) {
      remove_stale_staged_files(folder);
      continue;
    }
    // A folder that cannot be reached is passed over: its file's placement
    // says why.
    auto reached = opened_->reach(folder);
    if (!reached || !*reached) continue;
    opened_->opened(folder);
    remove_stale_staged_files(**reached);
  }
  planned_bytes_ = 0;
  for (const ManifestEntry& entry : plan_) {
    const auto known = announced_.find(entry.path);
    if (known == announced_.end()) {
      planned_bytes_ = 0;
      break;
    }
    planned_bytes_ = add_saturating(planned_bytes_, known->second);
  }
  // Whatever way the downloads end, the read-ahead's temporaries go with it; its
  // copy of the client shares the run's cancel request.
  std::vector<std::optional<FileVersion>> listed;
  listed.reserve(plan_.size());
  for (const ManifestEntry& entry : plan_) listed.push_back(listed_version(entry));
  ReadAhead ahead(*client_, base_, std::move(paths), ReadAheadLimits{}, {}, std::move(listed));
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    if (cancelled()) return cancelled_error();
    if (auto st = download_entry(i, ahead); !st) return st;
    // The read-ahead of this plan ends with it.
    if (moved_on_) return {};
  }
  if (cancelled()) return cancelled_error();
  return {};
}

Status Run::download_entry(std::size_t index, ReadAhead& ahead) {
  const ManifestEntry& entry = plan_[index];
  const std::uint64_t n = std::max<std::uint64_t>(plan_.size(), 1);
  record_.stage = Stage::DownloadingUpdate;
  send(downloading_status(index + 1, n, entry.path));

  DownloadMeter meter(record_, progress_);
  meter.files_total = n;
  meter.files_done = done_;
  meter.bytes_before = total_bytes_;
  meter.planned_bytes = planned_bytes_;
  meter.others_received = [&ahead, index] { return ahead.received_after(index); };
  meter.run_speed = &speed_;
  meter.begin_file(entry.path);
  // Every byte placed was checked after this moment.
  const std::int64_t checked_ns = wall_clock_ns();
  auto downloaded = download_file(*client_, base_, game_, entry, meter.callback(),
                                  [&](const FetchProgress& progress) { return ahead.take(index, progress); });
  // Bytes that are not the planned file, or a digest address the server's
  // store no longer has: perhaps the server published a newer release since
  // the plan was made.
  if (!downloaded.ok() && (downloaded.code() == ErrorCode::DigestMismatch ||
                           (downloaded.code() == ErrorCode::NotOnServer && !entry.sha256.empty()))) {
    auto newer = newer_publication();
    if (!newer.ok()) return newer.failure();
    if (*newer) {
      moved_on_ = std::move(*newer);
      return {};
    }
    // The same release: the file's plain address is the last resort, its bytes
    // checked against the list all the same.
    if (downloaded.code() == ErrorCode::NotOnServer)
      downloaded = download_file(*client_, base_, game_, entry, meter.callback(), {}, FileAddress::Plain);
  }
  if (!downloaded.ok()) {
    const Error& error = downloaded.failure();
    if (error.code == ErrorCode::Cancelled) return error;
    // The old file, if any, is still in place.
    if (error.code == ErrorCode::DigestMismatch) return fail("Хеш не совпал: " + entry.path);
    // The drive filled up under the run (another program, or a file larger than
    // any estimate): the space text, whichever step the system refused.
    if (error.code == ErrorCode::DiskFull) {
      if (error.text.starts_with(kNoSpacePrefix)) return error;
      return fail(std::string(kNoSpacePrefix) + ": " + entry.path + " (" + error.text + ")", ErrorCode::DiskFull);
    }
    // The server lacks the file (a file of ours that vanished is no reason to
    // pass the entry over).
    if (error.code == ErrorCode::NotOnServer) {
      skipped_.insert(entry.path);
      done_ = index + 1;
      record_.percent = download_percent(done_, total_bytes_);
      send("Пропуск (нет на CDN): " + entry.path);
      return {};
    }
    // A file someone holds (a scanner, the game) past the placement's pauses:
    // the administrator's rights would not change that.
    auto destination = join_game_path(game_, entry.path);
    const bool held = error.code == ErrorCode::SharingViolation ||
                      (error.code == ErrorCode::AccessDenied && destination &&
                       env_.probe_writable(destination->parent_path()) && platform::file_stamp(*destination));
    if (held) return fail(held_file_text(settings_.language, entry.path), error.code);
    if (error.code == ErrorCode::AccessDenied && may_elevate()) {
      send("Нужны права администратора...");
      record_file_.reset();  // the elevated run keeps the record of what it finds
      auto elevated = env_.run_elevated_update(game_, published_at_);
      if (!elevated.ok()) return elevated.failure();
      if (*elevated == 0) return fail(kElevatedDone, ErrorCode::ElevatedDone);
      return fail(elevated_exit_message(game_, *elevated));
    }
    const Error failed = fail("Ошибка загрузки " + entry.path + ": " + error.text, error.code);
    return fail(explain_access_error(game_, failed), failed.code);
  }

  auto destination = join_game_path(game_, entry.path);
  if (!destination.ok()) return destination.failure();
  // The download checked the file's digest before it put it in place; what is
  // in place now is remembered as that file.
  auto stamp = platform::file_stamp(*destination);
  if (stamp) saw(entry.path, *stamp, entry.md5, checked_ns);
  total_bytes_ = add_saturating(total_bytes_, stamp ? stamp->size : 0);
  record_.bytes_done = total_bytes_;
  if (planned_bytes_ == 0) {
    const double percent = (static_cast<double>(index) + 0.5) / static_cast<double>(n) * 100.0;
    record_.percent = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 99.0));
  } else {
    record_.percent = std::max(record_.percent, download_percent(index, total_bytes_));
  }
  send("Проверка: " + entry.path);
  done_ = index + 1;
  record_.percent = std::max(planned_bytes_ != 0 ? record_.percent : std::uint8_t{0}, download_percent(done_, total_bytes_));
  progress_.send(record_);
  return {};
}

std::uint8_t Run::download_percent(std::uint64_t files, std::uint64_t bytes) const {
  if (planned_bytes_ == 0) return whole_percent(files, std::max<std::uint64_t>(plan_.size(), 1));
  return whole_percent(bytes, planned_bytes_);
}

Status Run::final_check() {
  record_.stage = Stage::VerifyingFiles;
  record_.percent = 99;
  send("Финальная проверка файлов...");
  // First every file's stamp: a file checked earlier in this run whose stamp is
  // still the one it had then is not read again. The files left are read,
  // several at once, up to the first failure in manifest order, which ends the
  // run.
  struct Verdict {
    Status outcome;
    std::optional<fs::path> to_read;
  };
  std::vector<Verdict> verdicts(entries_.size());
  parallel_for(entries_.size(), hashing_threads(), [&](std::size_t k) {
    Verdict& verdict = verdicts[k];
    const ManifestEntry& entry = entries_[k];
    if (skipped_.count(entry.path)) return;
    auto destination = k < destinations_.size() && destinations_[k] ? Result<fs::path>(*destinations_[k])
                                                                    : join_game_path(game_, entry.path);
    if (!destination.ok()) {
      verdict.outcome = destination.failure();
      return;
    }
    auto stamp = platform::file_stamp(*destination);
    if (stamp) {
      const auto seen = seen_.find(entry.path);
      if (seen != seen_.end() && seen->second.stamp == *stamp) {
        if (seen->second.md5 != entry.md5) verdict.outcome = fail("Файл не прошёл проверку: " + entry.path);
        return;
      }
    }
    // A listed file that is not there (and that the server did not lack) is not
    // an up-to-date game folder.
    std::error_code ec;
    if (!stamp && !fs::exists(*destination, ec)) {
      verdict.outcome = fail("Файл не прошёл проверку: " + entry.path);
      return;
    }
    verdict.to_read = std::move(*destination);
  });

  std::size_t first_failure = verdicts.size();
  for (std::size_t k = 0; k < verdicts.size() && first_failure == verdicts.size(); ++k)
    if (!verdicts[k].outcome) first_failure = k;
  std::vector<std::size_t> to_read;
  for (std::size_t k = 0; k < first_failure; ++k)
    if (verdicts[k].to_read) to_read.push_back(k);
  ordered_parallel<Result<FileDigest>>(
      to_read.size(), hashing_threads(),
      [&](std::size_t i) { return md5_file_stamped(*verdicts[to_read[i]].to_read, env_.cancel); },
      [&](std::size_t i, Result<FileDigest>& digest) {
        const std::size_t k = to_read[i];
        if (!digest.ok()) {
          verdicts[k].outcome = digest.failure();
          return false;
        }
        if (digest->stamp) saw(entries_[k].path, *digest->stamp, digest->md5, digest->checked_ns);
        if (digest->md5 == entries_[k].md5) return true;
        verdicts[k].outcome = fail("Файл не прошёл проверку: " + entries_[k].path);
        return false;
      });
  if (cancelled()) return cancelled_error();
  for (Verdict& verdict : verdicts)
    if (!verdict.outcome) return verdict.outcome;
  return {};
}

Status Run::remove_dropped_files() {
  if (!record_file_) return {};
  // Names as the file system tells them apart: "a.DLL" dropped while "A.dll"
  // is listed is the listed file on Windows.
  const auto name_key = [this](const std::string& path) {
    return env_.file_names_ignore_case ? lower_case_text(path) : path;
  };
  std::set<std::string> listed;
  for (const ManifestEntry& entry : entries_) listed.insert(name_key(entry.path));
  std::vector<std::pair<std::string, RememberedDigest>> dropped;
  for (const auto& [path, digest] : remembered_.entries())
    if (!listed.count(name_key(path))) dropped.emplace_back(path, digest);

  for (const auto& [path, known] : dropped) {
    // Whatever happens below, the path is no longer the launcher's: deleted, or
    // the player's own from now on.
    remembered_.forget(path);
    if (is_local_only(path)) continue;  // the player's own paths are never touched
    auto destination = join_game_path(game_, path);
    if (!destination) continue;
    // Whether the file is still what the launcher had: its stamp, else (touched
    // since, perhaps with the same bytes) its digest.
    const auto ours = [&known](const Result<platform::FileStamp>& stamp, const auto& digest) {
      if (!stamp) return false;  // gone already, or no file
      if (*stamp == known.stamp) return true;
      auto md5 = digest();
      return md5 && *md5 == known.md5;
    };
    bool removed = false;
    if (opened_) {
      // Judged and deleted through its opened folder.
      auto folder = opened_->reach(destination->parent_path());
      if (!folder) {
        if (folder.code() == ErrorCode::LinkInPath) return folder.failure();
        continue;
      }
      if (!*folder) continue;  // gone already
      opened_->opened(destination->parent_path());
      const fs::path name = destination->filename();
      {
        auto file = (*folder)->open_file(name);
        if (!file) {
          if (file.code() == ErrorCode::LinkInPath) return link_refused(*destination);
          continue;  // gone already, or no file
        }
        if (!ours(platform::file_stamp(*file), [&] { return md5_file(*file); })) continue;
      }
      removed = (*folder)->remove(name).ok();
    } else {
      if (!ours(platform::file_stamp(*destination), [&] { return md5_file(*destination); })) continue;
      std::error_code ec;
      removed = fs::remove(*destination, ec) && !ec;
    }
    if (removed) {
      // Into the debug log of the data folder the record lives in.
      (void)platform::append_to_file(record_file_->parent_path() / "kest-debug.log",
                                     "Удалён файл, которого нет в манифесте: " + path + "\n");
    }
  }
  return {};
}

RunProgress Run::cancelled_record() const {
  RunProgress done = record_;
  done.status = "Обновление отменено";
  done.error.reset();
  done.cancelled = true;
  done.files_to_fetch = files_left();
  done.finished = true;
  done.files_updated = files_done();
  done.bytes_done = total_bytes_;
  done.bytes_total = std::max(done.bytes_total, total_bytes_);
  return done;
}

RunProgress Run::final_record() const {
  RunProgress done = record_;
  done.stage = Stage::ReadyToPlay;
  done.percent = 100;
  done.status = files_done() != 0 ? "Обновлено файлов: " + std::to_string(files_done()) : "Все файлы актуальны!";
  done.files_updated = files_done();
  done.finished = true;
  done.bytes_done = total_bytes_;
  done.bytes_total = std::max(done.bytes_total, total_bytes_);
  return done;
}

}  // namespace

UpdateSystem real_update_system() {
  UpdateSystem env;
  env.build_client = build_content_client;
  env.bases = candidate_bases;
  env.is_elevated = is_elevated;
  env.is_update_helper = running_as_update_helper;
  env.probe_writable = probe_writable;
  env.run_elevated_update = [](const fs::path& game_folder, std::optional<std::uint64_t> published_at) {
    return kest::run_elevated_update(game_folder, published_at);
  };
  env.available_bytes = platform::available_disk_bytes;
  env.file_names_ignore_case = platform::FILE_NAMES_IGNORE_CASE;
  env.publisher_trust = default_publisher_trust;
  env.data_folder = launcher_data_folder;
  return env;
}

namespace {

// One listed folder cleared through the folders the elevated run opened: a
// link anywhere in it refuses the clearing before anything is deleted, and one
// met while deleting ends it there.
Status clear_through(const OpenedGameFolder& game, const fs::path& target) {
  auto folder = game.reach(target);
  if (!folder) {
    if (folder.code() == ErrorCode::LinkInPath) return folder.failure();
    return fail("Не удалось открыть " + platform::shown_path(target) + ": " + folder.error(), folder.code());
  }
  if (!*folder) return {};  // not there
  game.opened(target);
  if (auto ok = no_link_within(**folder, target); !ok) return ok;
  return remove_contents(**folder, target);
}

}  // namespace

Status clear_listed_folders(const fs::path& game_folder, const std::vector<std::string>& paths,
                            const OpenedGameFolder* through) {
  for (const std::string& path : paths) {
    auto target = join_game_path(game_folder, path);
    if (!target.ok()) continue;  // the configuration reader already drops unsafe paths
    // A path that names the game folder itself would take everything the player
    // has with it, the launcher included: never cleared.
    if (same_path(*target, game_folder)) continue;
    if (through) {
      if (auto st = clear_through(*through, *target); !st) return st;
      continue;
    }
    std::error_code ec;
    const fs::file_status st = fs::status(platform::for_file_calls(*target), ec);
    if (ec || !fs::exists(st)) continue;  // not there
    auto held = platform::list_folder(*target);
    if (!held) return fail("Не удалось открыть " + platform::shown_path(*target) + ": " + held.error(), held.code());
    for (const fs::path& item : *held)
      if (auto removed = platform::remove_tree(item); !removed)
        return fail("Не удалось удалить " + platform::shown_path(item) + ": " + removed.error(), removed.code());
  }
  return {};
}

void remove_stray_plugins(const fs::path& game_folder, const std::vector<ManifestEntry>& entries) {
  (void)remove_stray_plugins(game_folder, entries, platform::FILE_NAMES_IGNORE_CASE);
}

namespace {

// The stray-plugin sweep through the folders the elevated run opened: every
// stray is found, with the opened folder it lies in, before any is deleted, so
// that a link anywhere below the plugins folder refuses them all; each is then
// deleted through that folder. Folders that cannot be read are passed over.
Status remove_strays_through(const OpenedGameFolder& game, const fs::path& plugins,
                             const std::function<bool(const fs::path&)>& stray) {
  auto folder = game.reach(plugins);
  if (!folder) return folder.code() == ErrorCode::LinkInPath ? Status(folder.failure()) : Status();
  if (!*folder) return {};
  game.opened(plugins);
  struct Found {
    std::shared_ptr<const platform::OpenFolder> folder;
    fs::path name;
  };
  std::vector<Found> found;
  std::vector<std::pair<std::shared_ptr<const platform::OpenFolder>, fs::path>> pending{{*folder, plugins}};
  while (!pending.empty()) {
    auto [at, shown] = std::move(pending.back());
    pending.pop_back();
    auto listed = at->entries();
    if (!listed) continue;
    for (const platform::FolderEntry& entry : *listed) {
      const fs::path item = shown / entry.name;
      if (entry.kind == platform::PathKind::Link) return link_refused(item);
      if (entry.kind == platform::PathKind::Folder) {
        auto inner = at->open_folder(entry.name);
        if (!inner) {
          if (inner.code() == ErrorCode::LinkInPath) return link_refused(item);
          continue;
        }
        pending.emplace_back(std::make_shared<const platform::OpenFolder>(std::move(*inner)), item);
      } else if (stray(item)) {
        found.push_back(Found{at, entry.name});
      }
    }
  }
  for (const Found& f : found) (void)f.folder->remove(f.name);
  return {};
}

}  // namespace

Status remove_stray_plugins(const fs::path& game_folder, const std::vector<ManifestEntry>& entries, bool ignore_case,
                            const OpenedGameFolder* through) {
  const fs::path plugins = plugins_folder(game_folder);
  // Only entries under BepInEx/plugins can name a file found there: a cheap
  // look at their first components ("/" and "\" alike, "." and empty ones not
  // counting) spares
  // joining every path of a large manifest.
  const auto under_plugins = [ignore_case](std::string_view path) {
    constexpr std::string_view wanted[] = {"BepInEx", "plugins"};
    std::size_t matched = 0;
    while (!path.empty()) {
      const std::size_t end = std::min(path.find_first_of("/\\"), path.size());
      const std::string_view part = path.substr(0, end);
      path.remove_prefix(std::min(end + 1, path.size()));
      if (part.empty() || part == ".") continue;
      if (matched == 2) return true;  // something below the folder
      if (!(ignore_case ? ascii_iequals(part, wanted[matched]) : part == wanted[matched])) return false;
      ++matched;
    }
    return false;
  };
  std::set<std::vector<std::string>> keep;
  for (const ManifestEntry& entry : entries) {
    if (!under_plugins(entry.path)) continue;
    if (auto joined = join_game_path(game_folder, entry.path); joined.ok()) keep.insert(path_key(*joined, ignore_case));
  }

  const auto stray = [&](const fs::path& file) {
    return has_dll_extension(file) && !keep.count(path_key(file, ignore_case));
  };
  if (through) return remove_strays_through(*through, plugins, stray);

  std::error_code ec;
  if (!fs::is_directory(platform::for_file_calls(plugins), ec)) return {};
  std::vector<fs::path> strays;
  std::vector<fs::path> folders{plugins};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    // A folder that cannot be listed is passed over, which only means fewer deletions.
    auto held = platform::list_folder(folder);
    if (!held) continue;
    for (fs::path& item : *held) {
      auto kind = platform::path_kind(item);
      if (!kind || *kind == platform::PathKind::Missing) continue;
      // Links are not followed; one with a plugin's name goes like a file.
      if (*kind == platform::PathKind::Folder) {
        folders.push_back(std::move(item));
      } else if (stray(item)) {
        strays.push_back(std::move(item));
      }
    }
  }
  for (const fs::path& file : strays) platform::remove_quietly(file);
  return {};
}

void run_update(ProgressSender progress, fs::path game_folder, LauncherSettings settings,
                const UpdateSystem& env) {
  Run run(progress, game_folder, settings, env);
  Result<RunProgress> result = run.perform();
  run.save_record();
  if (result.ok()) {
    progress.send(std::move(result.value()));
  } else if (result.code() == ErrorCode::Cancelled) {
    progress.send(run.cancelled_record());
  } else if (result.code() == ErrorCode::ElevatedDone) {
    progress.send(elevated_done_record());
  } else {
    RunProgress failed = error_record(result.error());
    failed.files_to_fetch = run.files_left();
    progress.send(std::move(failed));
  }
}

void run_update_with_access_check(ProgressSender progress, fs::path game_folder, LauncherSettings settings,
                                  const UpdateSystem& env) {
  const bool writable = env.probe_writable(game_folder) && env.probe_writable(plugins_folder(game_folder));
  if (writable || env.is_update_helper() || env.is_elevated()) {
    run_update(std::move(progress), std::move(game_folder), std::move(settings), env);
    return;
  }
  RunProgress asking;
  asking.status = "Нужны права администратора для обновления...";
  asking.stage = Stage::DownloadingUpdate;
  progress.send(asking);

  auto elevated = env.run_elevated_update(game_folder, std::nullopt);
  if (!elevated.ok()) {
    progress.send(error_record(elevated.error()));
  } else if (*elevated == 0) {
    progress.send(elevated_done_record());
  } else {
    progress.send(error_record(elevated_exit_message(game_folder, *elevated)));
  }
}

void run_update(ProgressSender progress, fs::path game_folder, LauncherSettings settings) {
  run_update(std::move(progress), std::move(game_folder), std::move(settings), real_update_system());
}

void run_update_with_access_check(ProgressSender progress, fs::path game_folder, LauncherSettings settings) {
  run_update_with_access_check(std::move(progress), std::move(game_folder), std::move(settings),
                               real_update_system());
}

}  // namespace kest
