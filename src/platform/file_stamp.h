// What identifies one version of a file on disk without reading it: its size,
// its modification and change times, and which file it is on which volume. Two
// equal stamps of one path mean, as far as the file system can tell, the same
// bytes; a file written within one tick of the clock that stamps it is the
// exception the caller guards against (see digest_record.h).
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "platform/shared_read.h"

namespace kest::platform {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970-01-01 UTC
  std::int64_t changed_ns = 0;   // last change of data or metadata (POSIX ctime, Windows ChangeTime)
  std::uint64_t volume = 0;      // POSIX device, Windows volume serial number
  std::uint64_t file_id = 0;     // POSIX inode, Windows file index

  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file; following a link at the path as the file's
// other operations do. The error is the system's text ("not a regular file"
// for a folder or a device).
Result<FileStamp> file_stamp(const std::filesystem::path& file);

// The stamp of a file open for reading: that of the very bytes read through it.
Result<FileStamp> file_stamp(const SharedReadFile& file);

}  // namespace kest::platform
