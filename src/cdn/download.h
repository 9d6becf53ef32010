// Bringing one manifest file from the content server into the game folder: a
// temporary file first, moved into place only when complete and size-checked.
// Large files come as four byte ranges fetched at once; everything else, and
// every large file whose ranged fetch fails, as one stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/messages.h"
#include "cdn/content_client.h"
#include "common/result.h"
#include "update/manifest.h"

namespace kest {

inline constexpr std::uint64_t RANGED_MIN_SIZE = 2ull * 1024 * 1024;
inline constexpr int RANGE_PARTS = 4;
inline constexpr std::size_t STREAM_CHUNK = 256 * 1024;
inline constexpr std::size_t ASSEMBLY_CHUNK = 8 * 1024;
inline constexpr std::chrono::milliseconds RANGED_POLL{120};
inline constexpr std::chrono::milliseconds REPORT_INTERVAL{100};

// Progress of the files of one run, shared by all its downloads.
class DownloadMeter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DownloadMeter(ProgressSender channel, std::function<Clock::time_point()> now = Clock::now);

  // Marks the start of a file's first try: both instants are taken now.
  void begin_file(std::string manifest_path);

  // Bytes received in the current try, whether the total is known, the expected
  // total. Sends at most one record; none within 100 ms of the last one while
  // the known total is not yet reached.
  void report(std::uint64_t received, bool known, std::uint64_t expected);

  Clock::time_point last_report{};
  Clock::time_point file_started{};
  std::uint64_t bytes_before = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 1;
  std::string path;
  RunProgress record;
  ProgressSender channel;

 private:
  std::function<Clock::time_point()> now_;
};

// "KestLauncher" under the system's temporary folder.
std::filesystem::path download_temp_folder();

// A fresh "{name}_{uuid}.kestpart" in the temporary folder (created when
// missing) for the destination; any file of that name is deleted first.
// Error: "Не удалось создать {}: {}".
Result<std::filesystem::path> temp_download_path(const std::filesystem::path& destination);

// Up to eight tries with pauses of 0.6 s, 1.2 s, … 4.2 s. Gives the bytes written
// or the error of the last try; after a failed try the destination is deleted.
Result<std::uint64_t> download_file(const ContentClient& client, const std::string& base,
                                    const std::filesystem::path& game_folder, const ManifestEntry& entry,
                                    DownloadMeter& meter);

// Four ranges of a file of `length` bytes into part files, assembled and moved
// onto the destination. On failure no part or temporary file is left.
Result<std::uint64_t> download_ranged(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::uint64_t length,
                                      DownloadMeter& meter);

// One stream into a temporary file, size-checked and moved onto the destination.
// `head` is the length HEAD announced, if any.
Result<std::uint64_t> download_single(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::optional<std::uint64_t> head,
                                      DownloadMeter& meter);

// Deletes an existing destination, then moves the temporary file onto it,
// copying when the move fails (for example across volumes).
// Errors: "Не удалось заменить {}: {}", "Не удалось записать {}: {}".
Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// First and last byte (inclusive) of part `index` of a file of `length` bytes.
std::pair<std::uint64_t, std::uint64_t> range_of_part(std::uint64_t length, int index);

}  // namespace kest
