#include "update/verification.h"

#include <algorithm>
#include <system_error>

#include "common/ordered_parallel.h"
#include "core/data_folder.h"
#include "core/digest_record.h"
#include "core/game_paths.h"
#include "core/manifest.h"
#include "core/md5.h"
#include "core/version.h"
#include "platform/long_path.h"

namespace kest {

namespace {

constexpr Stage VERIFYING = Stage::VerifyingFiles;
constexpr Stage READY = Stage::ReadyToPlay;

const char* prefix(Language language) {
  return language == Language::en ? "Verifying files..." : "Проверка файлов...";
}

std::string all_ok_text(Language language, std::size_t total) {
  const std::string n = std::to_string(total);
  return language == Language::en ? "All files OK (" + n + ")" : "Все файлы в порядке (" + n + ")";
}

// `missing` is a part of `problems`, not an addition to it: two damaged files and one absent file
// give 3 and 1.
std::string problems_text(Language language, std::size_t problems, std::size_t missing) {
  const std::string p = std::to_string(problems), m = std::to_string(missing);
  return language == Language::en ? "Issues: " + p + " (missing " + m + "). Run update to repair."
                                  : "Проблем: " + p + " (нет файлов: " + m + "). Запусти обновление.";
}

// Takes the record by value, so the caller's copy stays as it was. The percentage becomes 100 even
// on failure, because this is the closing record of the run.
void finish_with_error(const ProgressSender& progress, RunProgress record, const std::string& error) {
  record.status = error;
  record.error = error;
  record.stage = VERIFYING;
  record.percent = 100;
  record.finished = true;
  progress.send(std::move(record));
}

}  // namespace

void run_verification(ProgressSender progress, std::filesystem::path game_folder, LauncherSettings settings,
                      Language language) {
  run_verification_with(
      progress, game_folder, language, [] { return build_content_client(LAUNCHER_VERSION); },
      candidate_bases(settings), default_publisher_trust(), launcher_data_folder);
}

void run_verification_with(ProgressSender progress, const std::filesystem::path& game_folder, Language language,
                           const std::function<Result<ContentClient>()>& build_client,
                           const std::vector<std::string>& bases, const PublisherTrust& trust,
                           const std::function<Result<std::filesystem::path>()>& data_folder) {
  RunProgress record;
  record.status = prefix(language);
  record.stage = VERIFYING;
  record.percent = 0;
  progress.send(record);

  auto client = build_client();
  if (!client) return finish_with_error(progress, record, client.error());
  auto connection = connect_content_server(*client, bases, trust);
  if (!connection) return finish_with_error(progress, record, connection.error());
  auto entries = read_manifest_files(connection->manifest);
  if (!entries) return finish_with_error(progress, record, entries.error());

  // Every file is read, whatever the remembered digests say; what the reading
  // finds is remembered afresh.
  std::optional<std::filesystem::path> record_file;
  if (data_folder) {
    if (auto folder = data_folder()) record_file = digest_record_path(*folder, game_folder);
  }
  DigestRecord remembered = record_file ? DigestRecord::load(*record_file, game_folder) : DigestRecord(game_folder);

  const std::size_t total = entries->size();
  std::size_t problems = 0;
  std::size_t missing = 0;
  // Several files are hashed at once; their answers are taken in manifest order,
  // each after the record that names its file.
  struct Check {
    enum { Ok, Problem, Missing } outcome = Problem;
    std::optional<FileDigest> digest;
  };
  const CancelToken never;
  ordered_parallel<Check>(
      total, hashing_threads(),
      [&](std::size_t n) {
        const ManifestEntry& entry = (*entries)[n];
        Check check;
        auto destination = join_game_path(game_folder, entry.path);
        if (!destination) return check;
        std::error_code ec;
        if (!std::filesystem::exists(platform::for_file_calls(*destination), ec)) {
          check.outcome = Check::Missing;
          return check;
        }
        auto digest = md5_file_stamped(*destination, never);
        if (!digest) return check;
        check.outcome = digest->md5 == entry.md5 ? Check::Ok : Check::Problem;
        check.digest = std::move(digest.value());
        return check;
      },
      [&](std::size_t n, Check& check) {
        const ManifestEntry& entry = (*entries)[n];
        record.status = std::string(prefix(language)) + " " + entry.path;
        const double percent = static_cast<double>(n) / static_cast<double>(total) * 100.0;
        record.percent = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 99.0));
        progress.send(record);
        if (check.outcome != Check::Ok) ++problems;
        if (check.outcome == Check::Missing) {
          ++missing;
          remembered.forget(entry.path);
        } else if (check.digest && check.digest->stamp) {
          remembered.remember(entry.path,
                              RememberedDigest{*check.digest->stamp, check.digest->md5, check.digest->checked_ns});
        }
        return true;
      });
  if (record_file && remembered.changed()) (void)remembered.save(*record_file);

  record.percent = 100;
  record.finished = true;
  if (problems == 0) {
    record.status = all_ok_text(language, total);
    record.error.reset();
    record.stage = READY;
  } else {
    record.status = problems_text(language, problems, missing);
    record.error = record.status;
    record.stage = VERIFYING;
    record.files_to_fetch = problems;  // the window offers the update that fetches them
  }
  progress.send(std::move(record));
}

}  // namespace kest
