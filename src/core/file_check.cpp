/*
 * Finds out which manifest files are in place and with what digest, reading as few bytes as it
 * can. A first parallel pass looks at stamps and settles each file whose remembered digest may
 * still be used. The rest are read in a second parallel pass, which replaces what the first one
 * noted and teaches the record. Results stay tied to the entries by index throughout, and a cancel
 * gives up the whole list.
 */
#include "core/file_check.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include "common/ordered_parallel.h"
#include "common/parallel_for.h"
#include "common/saturating.h"
#include "core/game_paths.h"
#include "platform/long_path.h"

namespace kest {

namespace {

// What the file's stamp alone tells.
struct Looked {
  CheckedFile file;
  bool to_read = false;
};

Looked look(const std::filesystem::path& game_folder, const ManifestEntry& entry, const CheckOptions& options) {
  Looked looked;
  auto destination = join_game_path(game_folder, entry.path);
  if (!destination) return looked;  // no such file can be in place
  looked.file.destination = *destination;
  auto stamp = platform::file_stamp(*destination);
  if (!stamp) {
    // Missing, or something the stamp cannot describe (a folder, a file
    // refused to us): the latter is there but cannot be a match.
    std::error_code ec;
    // An error here counts as absence. A file that exists without a stamp is still read, but adds
    // nothing to the byte total.
    looked.file.exists = std::filesystem::exists(platform::for_file_calls(*destination), ec);
    looked.to_read = looked.file.exists;
    return looked;
  }
  looked.file.exists = true;
  if (options.record && !options.read_all) {
    if (const std::string* md5 = options.record->trusted(entry.path, *stamp)) {
      looked.file.md5 = *md5;
      looked.file.stamp = *stamp;
      return looked;
    }
  }
  looked.file.stamp = *stamp;  // the size, for the progress; replaced by the reading's
  looked.to_read = true;
  return looked;
}

}  // namespace

Result<std::vector<CheckedFile>> check_files(const std::filesystem::path& game_folder,
                                             const std::vector<ManifestEntry>& entries, const CheckOptions& options) {
  // First every file's stamp, which costs no reading; then the files that
  // need it are read, the progress counting their bytes.
  std::vector<Looked> looked(entries.size());
  // Each call writes only its own slot, so no lock is needed. Slots skipped by a cancel stay at
  // their defaults, which is why the list is dropped right after.
  parallel_for(entries.size(), options.threads, [&](std::size_t i) {
    if (!options.cancel.cancelled()) looked[i] = look(game_folder, entries[i], options);
  });
  if (options.cancel.cancelled()) return cancelled_error();

  std::vector<std::size_t> to_read;
  CheckProgress totals;
  for (std::size_t i = 0; i < looked.size(); ++i) {
    if (!looked[i].to_read) continue;
    to_read.push_back(i);
    if (looked[i].file.stamp) totals.bytes_total = add_saturating(totals.bytes_total, looked[i].file.stamp->size);
  }
  totals.files_total = to_read.size();

  std::mutex report_mutex;
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> files_done{0};
  const auto report = [&] {
    if (!options.progress) return;
    // The counters are loaded under the lock, so a later call never shows less than an earlier
    // one.
    std::lock_guard lock(report_mutex);
    CheckProgress now = totals;
    // A file may have grown since its stamp, or had none: with 100 bytes expected and 120 read,
    // 100 of 100 is shown.
    now.bytes_done = std::min(bytes_done.load(std::memory_order_relaxed), totals.bytes_total);
    now.files_done = files_done.load(std::memory_order_relaxed);
    options.progress(now);
  };
  if (!to_read.empty()) report();

  bool cancelled = false;
  ordered_parallel<Result<FileDigest>>(
      to_read.size(), options.threads,
      [&](std::size_t k) -> Result<FileDigest> {
        return md5_file_stamped(*looked[to_read[k]].file.destination, options.cancel, [&](std::size_t n) {
          bytes_done.fetch_add(n, std::memory_order_relaxed);
          report();
        });
      },
      [&](std::size_t k, Result<FileDigest>& digest) {
        // `k` counts the files to read, `i` the entries. This callback changes the record and
        // `cancelled` without a lock, so its calls must not overlap.
        const std::size_t i = to_read[k];
        CheckedFile& file = looked[i].file;
        file.read = true;
        // The first pass's stamp served the progress only. After a failed read neither digest nor
        // stamp remains, so the file cannot match, though it still counts as done.
        file.md5.reset();
        file.stamp.reset();
        if (digest) {
          file.md5 = digest->md5;
          file.stamp = digest->stamp;
          if (options.record && digest->stamp)
            options.record->remember(entries[i].path, RememberedDigest{*digest->stamp, digest->md5, digest->checked_ns});
        } else if (digest.code() == ErrorCode::Cancelled) {
          cancelled = true;
          return false;
        }
        files_done.fetch_add(1, std::memory_order_relaxed);
        report();
        return true;
      });
  if (cancelled || options.cancel.cancelled()) return cancelled_error();

  std::vector<CheckedFile> checked;
  checked.reserve(looked.size());
  for (std::size_t i = 0; i < looked.size(); ++i) {
    // A slot skipped by a cancel also says the file does not exist, so this must stay behind the
    // cancel checks or good digests would be forgotten.
    if (options.record && !looked[i].file.exists) options.record->forget(entries[i].path);
    checked.push_back(std::move(looked[i].file));
  }
  return checked;
}

}  // namespace kest
