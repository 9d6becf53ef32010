/*
 * Answers whether an update can go ahead in a game folder and, where rights are lacking, starts
 * the launcher again as administrator. Path lengths are checked against the manifest, and the size
 * estimate is meant to be passed on to the free space check. The shorter overloads fill in the
 * real platform functions and forward to the ones that take them as parameters. Access failures
 * from different sources end in the same protected folder message. Nothing is remembered between
 * calls.
 */
#include "update/preflight.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/ordered_parallel.h"
#include "common/saturating.h"
#include "common/text_case.h"
#include "common/utf8.h"
#include "common/windows_args.h"
#include "core/command_line.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

std::string gib_one_decimal(std::uint64_t bytes) {
  char buf[48];
  // The largest 64-bit count prints as 17179869184.0, which fits the buffer with room to spare.
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / static_cast<double>(ONE_GIB));
  return buf;
}

}  // namespace

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto cp = next_code_point(utf8, i);
    // Windows counts path lengths in UTF-16 units: a code point above 0xFFFF takes a surrogate
    // pair, so an emoji counts 2 and a Cyrillic letter 1. Bytes that do not decode count 1 a step.
    units += cp && *cp > 0xFFFF ? 2 : 1;
  }
  return units;
}

Status check_path_lengths(const fs::path& game_folder, const std::vector<ManifestEntry>& entries) {
  std::string folder = path_utf8(game_folder);
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // "\\?\C:\…" adds four units, "\\?\UNC\server\…" six to "\\server\…".
  const bool long_form = folder.starts_with("\\\\?\\");
  const bool unc = !long_form && folder.starts_with("\\\\");
  // Measures the folder as its long form would be, whichever form it came in. C:\Games has 8 units
  // and counts as 12; with the entry a/b the total below is 12 + 1 + 3 = 16.
  const std::size_t folder_units = utf16_units(folder) + (long_form ? 0 : unc ? 6 : 4);
  for (const ManifestEntry& entry : entries) {
    const auto shown = [&] { return path_utf8(game_folder / u8path(entry.path).make_preferred()); };
    std::size_t start = 0;
    // The bound includes the size itself. For "a/b" the names start at 0 and 2, and the next
    // start, 4, ends the loop; after a trailing slash one empty name is looked at and passes.
    while (start <= entry.path.size()) {
      std::size_t end = entry.path.find('/', start);
      if (end == std::string::npos) end = entry.path.size();
      const std::string_view name = std::string_view(entry.path).substr(start, end - start);
      if (const std::size_t n = utf16_units(name); n > MAX_NAME_UNITS) {
        const std::string count = std::to_string(n), most = std::to_string(MAX_NAME_UNITS);
        return fail("Слишком длинное имя «" + std::string(name) + "» (" + count + " символов UTF-16, допустимо " + most +
                    "): " + shown() + " / Name too long (" + count + " UTF-16 characters, at most " + most + ")");
      }
      start = end + 1;
    }
    // The 1 is the separator between the folder and the entry. Both limits are inclusive: a length
    // equal to the maximum passes.
    if (const std::size_t n = folder_units + 1 + utf16_units(entry.path); n > MAX_PATH_UNITS) {
      const std::string count = std::to_string(n), most = std::to_string(MAX_PATH_UNITS);
      return fail("Слишком длинный путь (" + count + " символов UTF-16, допустимо " + most + "): " + shown() +
                  " / Path too long (" + count + " UTF-16 characters, at most " + most + ")");
    }
  }
  return {};
}

bool reaches_short_path_limit(const fs::path& game_folder, const std::vector<ManifestEntry>& entries) {
  // Counted as the path is given, without the units for the long form that check_path_lengths
  // adds, since this limit is about the ordinary form.
  const std::size_t folder = utf16_units(path_utf8(game_folder));
  return std::any_of(entries.begin(), entries.end(), [&](const ManifestEntry& entry) {
    return folder + 1 + utf16_units(entry.path) >= SHORT_PATH_UNITS;
  });
}

std::uint64_t estimate_from_lengths(std::size_t planned, const std::vector<std::optional<std::uint64_t>>& sampled) {
  std::uint64_t known = 0;
  std::uint64_t sum = 0;
  for (const auto& length : sampled) {
    if (!length) continue;
    ++known;
    sum = add_saturating(sum, *length);
  }
  const std::uint64_t n = planned;
  // With no length known, 2 MiB a file is assumed, but never less than 1 GiB in all: 100 files
  // give 1 GiB, 1000 files give 2000 MiB.
  if (known == 0) return std::max(mul_saturating(n, 2 * ONE_MIB), ONE_GIB);
  const std::uint64_t average = std::max(sum / known, ONE_MIB);
  // Known lengths count as they are, the other files at the average, which is at least 1 MiB. For
  // 100 planned files and samples of 10 MiB, 20 MiB and none, that is 30 + 15 * 98 = 1500 MiB. The
  // min keeps the subtraction from wrapping when more lengths are known than files planned.
  return add_saturating(sum, mul_saturating(average, n - std::min(n, known)));
}

std::uint64_t estimate_download_size(const ContentClient& client, const std::string& base,
                                     const std::vector<ManifestEntry>& plan) {
  std::map<std::string, std::uint64_t> announced;
  return estimate_download_size(client, base, plan, announced);
}

std::uint64_t estimate_download_size(const ContentClient& client, const std::string& base,
                                     const std::vector<ManifestEntry>& plan,
                                     std::map<std::string, std::uint64_t>& announced) {
  // The publisher's list of files gives every length: the sum is exact, and
  // nothing is asked of the server.
  if (std::all_of(plan.begin(), plan.end(), [](const ManifestEntry& e) { return e.size.has_value(); })) {
    // An empty plan takes this branch too and gives 0.
    std::uint64_t sum = 0;
    for (const ManifestEntry& entry : plan) {
      announced[entry.path] = *entry.size;
      sum = add_saturating(sum, *entry.size);
    }
    return sum;
  }
  std::vector<std::optional<std::uint64_t>> sampled;
  ordered_parallel<std::optional<std::uint64_t>>(
      std::min(plan.size(), ESTIMATE_SAMPLE), ESTIMATE_HEADS_AT_ONCE,
      [&](std::size_t i) { return head_length(client, file_url(base, plan[i].path, plan[i].sha256)); },
      [&](std::size_t i, std::optional<std::uint64_t>& length) {
        if (length) announced[plan[i].path] = *length;
        // A file without a length is pushed as well, but it is not counted as known, so the
        // estimate charges it the average. It gets no entry in announced.
        sampled.push_back(length);
        return true;
      });
  return estimate_from_lengths(plan.size(), sampled);
}

Status check_free_space(const fs::path& game_folder, std::uint64_t estimate) {
  return check_free_space(game_folder, estimate, platform::available_disk_bytes);
}

fs::path nearest_existing(const fs::path& path) {
  for (fs::path at = path;; at = at.parent_path()) {
    std::error_code ec;
    // An error while looking counts as not existing, and the walk goes on upwards. For
    // C:\Games\New\Rust with only C:\Games present, the answer is C:\Games.
    if (fs::exists(platform::for_file_calls(at), ec)) return at;
    // A root is its own parent and a relative path runs out to an empty one; without both tests
    // the loop would not end.
    if (at.empty() || at == at.parent_path()) return path;  // no ancestor exists: the path itself
  }
}

Status check_free_space(const fs::path& game_folder, std::uint64_t estimate, const AvailableBytes& available) {
  const std::optional<std::uint64_t> free = available(nearest_existing(game_folder));
  // Unknown free space does not block the update, and exactly enough passes.
  if (!free || *free >= estimate) return {};
  return fail("Недостаточно места на диске: нужно ~" + gib_one_decimal(estimate) + " ГБ, свободно " +
                  gib_one_decimal(*free) + " ГБ",
              ErrorCode::DiskFull);
}

bool probe_writable(const fs::path& folder) {
  const fs::path at = platform::for_file_calls(folder);
  std::error_code ec;
  if (!fs::exists(at, ec)) {
    // A missing folder is created with its parents and stays afterwards, so a successful probe can
    // leave a new empty folder behind.
    fs::create_directories(at, ec);
    if (ec) return false;
  }
  // The process ID in the name keeps two launchers probing the same folder from using the same
  // file.
  const fs::path probe = folder / (".kest_wprobe_" + std::to_string(platform::current_process_id()));
  return platform::probe_file_creation(probe).ok();
}

bool is_elevated() { return platform::process_is_elevated(); }

bool running_as_update_helper() { return is_update_helper(platform::process_arguments()); }

bool is_access_denied(std::string_view error) {
  static constexpr std::string_view kMarkers[] = {"отказано в доступе", "access is denied", "os error 5",
                                                  "permission denied", "(os error 5)"};
  // The markers are written in lower case, so the text has to be lowered before the search.
  const std::string lowered = lower_case_text(error);
  for (std::string_view marker : kMarkers) {
    // A marker that ends in a number names that error code only: "os error 5" is
    // not found in "os error 53" (network path not found).
    const bool numeric = marker.back() >= '0' && marker.back() <= '9';
    // Later occurrences are tried too: a text may hold "os error 53" first and "os error 5" after
    // it.
    for (std::size_t at = lowered.find(marker); at != std::string::npos; at = lowered.find(marker, at + 1)) {
      const std::size_t after = at + marker.size();
      if (!numeric || after == lowered.size() || lowered[after] < '0' || lowered[after] > '9') return true;
    }
  }
  return false;
}

std::string protected_folder_message(const fs::path& game_folder) {
  return "Не удалось обновить клиент: отказано в доступе.\n"
         "\n"
         "Клиент установлен в защищённую папку:\n" +
         path_utf8(game_folder) +
         "\n"
         "\n"
         "Нужны права администратора (подтвердите запрос UAC),\n"
         "либо переустановите клиент вне Program Files\n"
         "(например, в C:\\Games).";
}

std::string explain_access_error(const fs::path& game_folder, const Error& error) {
  const std::string folder = lower_case_text(path_utf8(game_folder));
  // The leading separator ties the match to the start of a folder name, and the open end also
  // takes in "Program Files (x86)". In such a folder the message replaces the error's own text,
  // whatever the error was.
  const bool protected_folder =
      folder.find("\\program files") != std::string::npos || folder.find("/program files") != std::string::npos;
  if (error.code == ErrorCode::AccessDenied || protected_folder) return protected_folder_message(game_folder);
  return error.text;
}

std::string explain_access_error(const fs::path& game_folder, const std::string& error) {
  // Plain text has no code, so the code is worked out from its wording and the other overload
  // decides.
  return explain_access_error(game_folder,
                              fail(error, is_access_denied(error) ? ErrorCode::AccessDenied : ErrorCode::Other));
}

std::string elevated_update_parameters(const fs::path& game_folder, std::optional<std::uint64_t> published_at) {
  std::string parameters = "--update-game --game-dir " + quote_argument(path_utf8(game_folder));
  if (published_at) parameters += " --published-at " + std::to_string(*published_at);
  return parameters;
}

platform::ElevationRequest elevated_update_request(const fs::path& launcher, const fs::path& game_folder,
                                                   std::optional<std::uint64_t> published_at) {
  platform::ElevationRequest request;
  request.program = launcher;
  request.parameters = elevated_update_parameters(game_folder, published_at);
  // The same options as in parameters, as separate items and without quoting. An option added to
  // one form has to be added to the other.
  request.arguments = {"--update-game", "--game-dir", path_utf8(game_folder)};
  if (published_at) {
    request.arguments.push_back("--published-at");
    request.arguments.push_back(std::to_string(*published_at));
  }
  // A bare file name has no parent, so the current folder is used.
  request.working_folder = launcher.has_parent_path() ? launcher.parent_path() : fs::path(".");
  return request;
}

Result<std::uint32_t> run_elevated_update(const fs::path& game_folder, std::optional<std::uint64_t> published_at) {
  return run_elevated_update(game_folder, platform::executable_path(), platform::run_elevated, published_at);
}

Result<std::uint32_t> run_elevated_update(const fs::path& game_folder, const fs::path& launcher,
                                          const ElevationRunner& runner, std::optional<std::uint64_t> published_at) {
  // Checked before the runner is called, so no request for rights appears when there is no program
  // to start.
  if (launcher.empty())
    return fail("Не удалось найти лаунчер: " + platform::system_error_text(2));
  const platform::ElevatedRun run = runner(elevated_update_request(launcher, game_folder, published_at));
  switch (run.outcome) {
    case platform::ElevatedRun::Outcome::Exited:
      // A success here means only that the process ran and ended. Its exit code, zero or not, is
      // for the caller to judge.
      return run.code;
    case platform::ElevatedRun::Outcome::NoProcessHandle:
      // Without a handle the exit code cannot be read, so the outcome is unknown and is reported
      // as a failure.
      return fail(protected_folder_message(game_folder));
    case platform::ElevatedRun::Outcome::Failed:
      break;
  }
  // After a failed start, code holds the reason for the failure, not an exit code. A declined
  // request gets the plain message; other reasons put their number in front of it.
  if (run.code == platform::ELEVATION_DECLINED) return fail(protected_folder_message(game_folder));
  return fail("Не удалось запросить права администратора (код " + std::to_string(run.code) + ").\n" +
              protected_folder_message(game_folder));
}

std::string elevated_exit_message(const fs::path& game_folder, std::uint32_t code) {
  return protected_folder_message(game_folder) + "\n(код выхода обновления: " + std::to_string(code) + ")";
}

}  // namespace kest
