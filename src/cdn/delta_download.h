// A delta download: the new version of a large file built from the blocks of the
// old version that the player already has, plus ranged GETs for the rest. The
// result is a temporary file whose MD5 has been checked against the manifest;
// the caller puts it in place exactly as it does a downloaded file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cdn/content_client.h"
#include "common/result.h"

namespace kest {

// Ranged GETs in flight at once for the missing runs.
inline constexpr int DELTA_STREAMS = 12;
// A missing run longer than this is fetched as several pieces, in parallel.
inline constexpr std::uint64_t DELTA_PIECE = 2 * 1024 * 1024;
// Pieces asked for in one request ("Range: bytes=a-b,c-d,…") at most, and at
// most DELTA_PIECE bytes in all, where the server answers such requests; one
// piece a request where it does not. Fewer when that spreads the pieces over all
// DELTA_STREAMS.
inline constexpr std::size_t DELTA_RANGES_PER_REQUEST = 16;
// Requests of one piece each in flight at once for a server that does not
// answer requests for several ranges (it answers 416, or sends the whole file):
// a cache or CDN edge in front of the origin, which is spared the crowd.
inline constexpr std::size_t DELTA_SINGLE_STREAMS = 4;
// Fetched bytes held in memory before the file is written in order: the fetches
// may run this far ahead of the assembly.
inline constexpr std::uint64_t DELTA_BUFFERED = 64 * 1024 * 1024;
// Local copies must cover at least this part of the new file (1/16), else the
// whole file is downloaded instead.
inline constexpr std::uint64_t DELTA_MIN_SHARE = 16;

struct DeltaRequest {
  std::string file_url;    // the file, for ranged GETs
  std::string index_url;   // its block index
  std::filesystem::path local;      // the old version
  std::filesystem::path temporary;  // where the new version is built
  std::uint64_t length = 0;         // of the new version, as the server announced it
  std::string md5;                  // of the new version, lower-case hex (the manifest's)
  // When set, the index's bytes must pass it before they are used (the digest
  // from a signed list of indexes). Its error ends the delta download.
  std::function<Status(std::string_view index)> check_index;
  // Hears the count of the new file's bytes written so far, in order.
  std::function<void(std::uint64_t assembled)> progress;
  // Threads for the search of the old file; 0: the machine's cores, at most 4.
  unsigned scan_threads = 0;
};

struct DeltaStats {
  bool index_found = false;         // the server had an index
  std::uint64_t index_bytes = 0;
  std::uint64_t copied_bytes = 0;   // of the new file, from the old one
  std::uint64_t fetched_bytes = 0;  // of the new file, from the server
  std::uint64_t fetched_runs = 0;   // pieces of missing runs (DELTA_PIECE bytes at most)
};

// Builds the new version in request.temporary and checks its MD5. On failure the
// temporary file is gone and the error says why (texts starting "дельта: ", or
// those of the index reader), with ErrorCode::NoConnection where a request could
// not reach the server; `stats`, when given, tells how far it got.
Status download_delta(const ContentClient& client, const DeltaRequest& request, DeltaStats* stats = nullptr);

}  // namespace kest
