// Block matching for delta downloads: which blocks of a published file (known by
// its block index) the local old file already holds, found at any offset with
// the rolling checksum so that inserted or removed bytes do not spoil the rest,
// and the plan that builds the new file from local copies and fetched runs.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "cdn/block_index.h"
#include "common/result.h"

namespace kest {

// found[block] of a block that the local file does not hold.
inline constexpr std::uint64_t BLOCK_NOT_FOUND = std::numeric_limits<std::uint64_t>::max();

struct BlockMatches {
  // Per block of the index: the offset in the local file where its bytes are,
  // or BLOCK_NOT_FOUND.
  std::vector<std::uint64_t> found;
  // Windows whose weak checksum matched a block but whose strong hash did not.
  std::uint64_t false_hits = 0;
};

// Scans the local bytes for the index's blocks, on `threads` threads (each takes
// one stretch of the local file). Fails on a read error, and when weak matches
// whose strong hash differs pass twice the number of blocks plus 4096: data that
// makes the rolling search that slow is downloaded whole instead. Errors are
// those of the source, or "индекс блоков: слишком много ложных совпадений".
Result<BlockMatches> find_local_blocks(const BlockIndex& index, const ByteSource& local, unsigned threads = 1);

struct DeltaStep {
  enum class Kind { Copy, Fetch };
  Kind kind = Kind::Fetch;
  std::uint64_t offset = 0;  // where the bytes go in the new file
  std::uint64_t length = 0;
  std::uint64_t source = 0;  // Copy: where they are in the local file

  bool operator==(const DeltaStep&) const = default;
};

struct DeltaPlan {
  // In file order, covering the new file from 0 to its length without gaps.
  // Neighbouring blocks merge: copies whose local bytes follow one another, and
  // runs of missing blocks.
  std::vector<DeltaStep> steps;
  std::uint64_t copy_bytes = 0;
  std::uint64_t fetch_bytes = 0;
  std::uint64_t fetch_runs = 0;
};

// The plan for the matches found.
DeltaPlan make_delta_plan(const BlockIndex& index, const std::vector<std::uint64_t>& found);

// find_local_blocks, then make_delta_plan.
Result<DeltaPlan> plan_delta(const BlockIndex& index, const ByteSource& local, unsigned threads = 1);

}  // namespace kest
