// MD5 digests of game files and the test whether a manifest entry needs a download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "core/manifest.h"
#include "platform/file_stamp.h"
#include "platform/shared_read.h"

namespace kest {

// The MD5 of the file's bytes as 32 lower-case hex digits, read in 1 MiB chunks
// while other processes may keep reading, writing and deleting the file.
// Errors: "{path}: {system error}" when the file cannot be opened, the system's
// error text alone when a read fails.
Result<std::string> md5_file(const std::filesystem::path& file);
// The MD5 of an open file's bytes from where it stands to its end.
Result<std::string> md5_file(platform::SharedReadFile& file);

// A file's digest together with the stamp of the bytes it was computed from.
struct FileDigest {
  std::string md5;
  // Nothing when the file changed while it was read: the digest then belongs to
  // no version of the file that could be named.
  std::optional<platform::FileStamp> stamp;
  std::int64_t checked_ns = 0;  // wall clock (wall_clock_ns) before reading began
};

// md5_file, with the file's stamp taken through the same open file before and
// after reading. `on_chunk` hears of every chunk read; a cancel request stops
// the reading at the next chunk with cancelled_error().
Result<FileDigest> md5_file_stamped(const std::filesystem::path& file, const CancelToken& cancel,
                                    const std::function<void(std::size_t)>& on_chunk = {});

// A finished download as read once before it is put in place: its length and
// the digests asked for (lower-case hex digits; empty when not asked for).
struct ContentDigests {
  std::uint64_t size = 0;
  std::string md5;
  std::string sha256;
};
Result<ContentDigests> content_digests(const std::filesystem::path& file, bool with_md5, bool with_sha256);

// The MD5 of bytes in memory, as 32 lower-case hex digits. The error is the
// system's text.
Result<std::string> md5_bytes(std::string_view bytes);

// True when the entry's destination in the game folder does not exist, cannot
// be hashed, or its digest differs from the entry's; false only on a match.
bool needs_update(const std::filesystem::path& game_folder, const ManifestEntry& entry);

// How many files are hashed at once where many are: the processors the system
// reports, at most 4, at least 1. One file is always hashed by one thread.
unsigned hashing_threads();

// The entries, in their order, for which needs_update holds; the files are
// hashed on `threads` threads at once.
std::vector<ManifestEntry> entries_needing_update(const std::filesystem::path& game_folder,
                                                  const std::vector<ManifestEntry>& entries,
                                                  unsigned threads = hashing_threads());

}  // namespace kest
