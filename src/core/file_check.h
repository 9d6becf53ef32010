// Checking the game folder's files against the manifest: each file's digest is
// taken from the record of remembered digests when the file's stamp says it has
// not changed since, and computed by reading it otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "core/digest_record.h"
#include "core/manifest.h"
#include "core/md5.h"
#include "platform/file_stamp.h"

namespace kest {

struct CheckedFile {
  std::optional<std::filesystem::path> destination;  // nothing for a path that cannot be in the folder
  bool exists = false;                               // something is at the destination
  std::optional<std::string> md5;            // its digest; nothing when it could not be read
  std::optional<platform::FileStamp> stamp;  // the stamp that digest belongs to
  bool read = false;                         // the digest came from reading the file now

  // Whether the destination holds exactly the entry's file.
  bool matches(const ManifestEntry& entry) const { return md5 && *md5 == entry.md5; }
};

// How far the reading has come: files and bytes read of those to read (the
// files whose digest the record could not give).
struct CheckProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

struct CheckOptions {
  // Remembered digests: trusted where they may be (unless `read_all`), and
  // taught every digest read. None: every file is read.
  DigestRecord* record = nullptr;
  bool read_all = false;
  CancelToken cancel;
  // Called while files are read, one call at a time, from whichever thread read
  // the bytes; the caller throttles.
  std::function<void(const CheckProgress&)> progress;
  unsigned threads = hashing_threads();
};

// One CheckedFile per entry, in the entries' order. Several files are read at
// once. The error is cancelled_error() when the cancel request stopped the check.
Result<std::vector<CheckedFile>> check_files(const std::filesystem::path& game_folder,
                                             const std::vector<ManifestEntry>& entries, const CheckOptions& options);

}  // namespace kest
