// The digests the launcher remembers of a game folder's files, so that a start
// reads only the files that changed since. Each remembered digest carries the
// stamp of the file it was computed from (size, times, file identity); a file
// whose stamp is still that one is not read again.
//
// A stamp taken within a tick of the file's last change cannot tell that change
// from a later one in the same tick (file systems keep times coarsely: FAT in
// 2 s steps, NTFS updates them lazily, Linux by the scheduler tick). A digest
// is therefore trusted only when the file's last change lies STAMP_SETTLE_TIME
// before the digest was taken; otherwise the file is read again, and its new
// digest, taken later, is trusted from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <string>

#include "common/result.h"
#include "platform/file_stamp.h"

namespace kest {

inline constexpr int DIGEST_RECORD_VERSION = 1;
inline constexpr std::chrono::seconds STAMP_SETTLE_TIME{3};

struct RememberedDigest {
  platform::FileStamp stamp;
  std::string md5;
  std::int64_t checked_ns = 0;  // wall clock before the file's bytes were read

  bool operator==(const RememberedDigest&) const = default;
};

// The wall clock in the unit of FileStamp times: nanoseconds since 1970.
std::int64_t wall_clock_ns();

class DigestRecord {
 public:
  DigestRecord() = default;
  explicit DigestRecord(std::filesystem::path game_folder);

  // The record kept in `file` for `game_folder`. A missing, unreadable, cut
  // short or corrupt file, one of another format version and one written for
  // another folder all give an empty record: it is rebuilt, never an error.
  static DigestRecord load(const std::filesystem::path& file, const std::filesystem::path& game_folder);

  // Writes the record through a sibling file renamed over `file`. The error is
  // the system's text.
  Status save(const std::filesystem::path& file) const;

  // The digest remembered for a manifest path, when `now` is the stamp it was
  // computed from and that was safely after the file's last change.
  const std::string* trusted(const std::string& path, const platform::FileStamp& now) const;

  // How long after a file's last change its digest must have been taken to be
  // trusted; STAMP_SETTLE_TIME unless a test says otherwise.
  void set_settle_time(std::chrono::nanoseconds t) { settle_ = t; }

  void remember(const std::string& path, RememberedDigest digest);
  void forget(const std::string& path);

  const std::unordered_map<std::string, RememberedDigest>& entries() const { return entries_; }
  // Whether anything was remembered or forgotten since the record was loaded.
  bool changed() const { return changed_; }

 private:
  std::string folder_;  // the game folder as the record names it
  std::unordered_map<std::string, RememberedDigest> entries_;
  bool changed_ = false;
  std::chrono::nanoseconds settle_ = STAMP_SETTLE_TIME;
};

// Where the record of a game folder is kept: "digests-{16 hex digits}.txt" in
// the launcher's data folder, the digits naming the folder.
std::filesystem::path digest_record_path(const std::filesystem::path& data_folder,
                                         const std::filesystem::path& game_folder);

}  // namespace kest
