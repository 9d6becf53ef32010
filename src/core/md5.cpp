/*
 * Computes MD5 and SHA-256 digests of files and uses the MD5 to decide which manifest entries have
 * to be downloaded. The path, open-file and stamped forms of file hashing share one read loop,
 * md5_rest, while content_digests has its own so that a single pass over the file can feed both
 * digests. For the download plan, entries_needing_update runs needs_update for each entry, which
 * joins the path, checks that the file exists, hashes it and compares.
 */
#include "core/md5.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/hex.h"
#include "common/ordered_parallel.h"
#include "core/digest_record.h"
#include "core/game_paths.h"
#include "platform/md5.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/shared_read.h"

namespace kest {

namespace {

// Large reads: fewer system calls per byte hashed; one buffer per hashing thread.
constexpr std::size_t kChunk = 1024 * 1024;

}  // namespace

Result<std::string> md5_bytes(std::string_view bytes) {
  platform::Md5 md5;
  md5.update(bytes.data(), bytes.size());
  auto digest = md5.finish();
  if (!digest) return fail(digest.error());
  return hex_lower(*digest);
}

namespace {

// The digest of an open file from its current position to its end.
Result<std::string> md5_rest(platform::SharedReadFile& in, const CancelToken* cancel,
                             const std::function<void(std::size_t)>& on_chunk) {
  platform::Md5 md5;
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  for (;;) {
    // Polled before each read, so a request that arrives during a read takes effect after that
    // chunk is hashed and reported. A null token means the loop runs to the end.
    if (cancel && cancel->cancelled()) return cancelled_error();
    auto got = in.read(buffer.get(), kChunk);
    if (!got.ok()) return got.failure();
    // Zero bytes means the end of the file; an empty file stops here on the first pass and gets
    // the digest of no input.
    if (*got == 0) break;
    md5.update(buffer.get(), *got);
    if (on_chunk) on_chunk(*got);
  }
  auto digest = md5.finish();
  if (!digest.ok()) return fail(digest.error());
  return hex_lower(*digest);
}

}  // namespace

Result<std::string> md5_file(const std::filesystem::path& file) {
  auto opened = platform::SharedReadFile::open(file);
  if (!opened.ok()) return fail(path_utf8(file) + ": " + opened.error(), opened.code());
  return md5_rest(opened.value(), nullptr, {});
}

Result<std::string> md5_file(platform::SharedReadFile& file) { return md5_rest(file, nullptr, {}); }

Result<ContentDigests> content_digests(const std::filesystem::path& file, bool with_md5, bool with_sha256) {
  auto opened = platform::SharedReadFile::open(file);
  if (!opened.ok()) return fail(path_utf8(file) + ": " + opened.error(), opened.code());
  std::optional<platform::Md5> md5;
  if (with_md5) md5.emplace();
  std::optional<platform::Sha256> sha256;
  if (with_sha256) sha256.emplace();
  ContentDigests out;
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  for (;;) {
    auto got = opened->read(buffer.get(), kChunk);
    if (!got.ok()) return got.failure();
    if (*got == 0) break;
    if (md5) md5->update(buffer.get(), *got);
    if (sha256) sha256->update(buffer.get(), *got);
    // Counted from the bytes actually read, so the length describes the same bytes as the digests
    // even if the file grows meanwhile.
    out.size += *got;
  }
  if (md5) {
    auto md5_digest = md5->finish();
    if (!md5_digest.ok()) return fail(md5_digest.error());
    out.md5 = hex_lower(*md5_digest);
  }
  if (sha256) {
    auto sha_digest = sha256->finish();
    if (!sha_digest.ok()) return fail(sha_digest.error());
    out.sha256 = hex_lower(*sha_digest);
  }
  return out;
}

Result<FileDigest> md5_file_stamped(const std::filesystem::path& file, const CancelToken& cancel,
                                    const std::function<void(std::size_t)>& on_chunk) {
  FileDigest out;
  out.checked_ns = wall_clock_ns();
  auto opened = platform::SharedReadFile::open(file);
  if (!opened.ok()) return fail(path_utf8(file) + ": " + opened.error(), opened.code());
  platform::SharedReadFile& in = opened.value();
  auto before = platform::file_stamp(in);
  auto digest = md5_rest(in, &cancel, on_chunk);
  if (!digest.ok()) return digest.failure();
  out.md5 = std::move(digest.value());
  auto after = platform::file_stamp(in);
  // If a stamp could not be taken or the two differ, the stamp stays empty, yet the call still
  // succeeds and returns the digest.
  if (before && after && *before == *after) out.stamp = *before;
  return out;
}

bool needs_update(const std::filesystem::path& game_folder, const ManifestEntry& entry) {
  auto destination = join_game_path(game_folder, entry.path);
  if (!destination.ok()) return true;
  std::error_code ec;
  // With an error code passed, exists gives false instead of throwing when the query fails, so
  // such a file is also planned for download.
  if (!std::filesystem::exists(platform::for_file_calls(*destination), ec)) return true;
  auto digest = md5_file(*destination);
  // Exact text comparison works because read_manifest lower-cases the server's digest: "AB12" is
  // stored as "ab12", matching hex_lower's form.
  return !digest.ok() || *digest != entry.md5;
}

}  // namespace kest

namespace kest {

// hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 becomes 4.
unsigned hashing_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

std::vector<ManifestEntry> entries_needing_update(const std::filesystem::path& game_folder,
                                                  const std::vector<ManifestEntry>& entries, unsigned threads) {
  std::vector<ManifestEntry> plan;
  ordered_parallel<bool>(
      entries.size(), threads, [&](std::size_t i) { return needs_update(game_folder, entries[i]); },
      [&](std::size_t i, bool& needed) {
        if (needed) plan.push_back(entries[i]);
        return true;
      });
  return plan;
}

}  // namespace kest
