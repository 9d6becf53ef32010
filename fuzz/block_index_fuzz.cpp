// Arbitrary bytes into the block index reader and the block matching.
//
// First byte even: the rest is an index as a mirror might send it. An accepted
// index must write back to exactly the same bytes, and matching it against a
// local file (the same bytes) may only report blocks whose weak checksum and
// strong hash the local bytes really have, with a plan that covers the file.
// First byte odd: the rest is split into a new and an old file; the plan for the
// new file, applied to the old one, must rebuild the new file byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cdn/block_index.h"
#include "cdn/delta.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "block_index_fuzz: %s\n", what);
  std::abort();
}

void check_plan(const kest::BlockIndex& index, const kest::DeltaPlan& plan) {
  std::uint64_t at = 0;
  for (const auto& step : plan.steps) {
    if (step.offset != at || step.length == 0) fault("the plan has a gap, an overlap or an empty step");
    at += step.length;
  }
  if (at != index.file_length || plan.copy_bytes + plan.fetch_bytes != index.file_length)
    fault("the plan does not cover the file");
}

void hostile_index(std::string_view bytes) {
  auto index = kest::parse_block_index(bytes);
  if (!index) {
    if (index.error().rfind("индекс блоков: ", 0) != 0) fault("an error without its prefix");
    return;
  }
  if (kest::encode_block_index(*index) != bytes) fault("an accepted index does not write back to its bytes");
  if (index->block_count() != kest::block_count_for(index->file_length, index->block_size))
    fault("block count and length disagree");
  kest::MemorySource local(bytes);
  auto matches = kest::find_local_blocks(*index, local);
  if (!matches) {
    if (matches.error() != "индекс блоков: слишком много ложных совпадений") fault("matching failed otherwise");
    return;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::uint64_t b = 0; b < index->block_count(); ++b) {
    const std::uint64_t at = matches->found[b];
    if (at == kest::BLOCK_NOT_FOUND) continue;
    const std::uint32_t length = index->block_length(b);
    if (at > bytes.size() || bytes.size() - at < length) fault("a match outside the local file");
    if (kest::weak_checksum(data + at, length) != index->weak[b]) fault("a match with another weak checksum");
    auto strong = kest::strong_hash(data + at, length);
    if (!strong || *strong != index->strong[b]) fault("a match with another strong hash");
  }
  check_plan(*index, kest::make_delta_plan(*index, matches->found));
}

void rebuild(std::string_view bytes) {
  if (bytes.size() < 2) return;
  const std::size_t split = 1 + static_cast<std::uint8_t>(bytes[0]) * (bytes.size() - 1) / 256;
  const std::string_view fresh = bytes.substr(1, split);
  const std::string_view old = bytes.substr(1 + split);
  if (fresh.empty()) return;
  kest::MemorySource fresh_source(fresh);
  auto index = kest::build_block_index(fresh_source, kest::MIN_BLOCK_SIZE);
  if (!index) fault("no index of bytes in memory");
  kest::MemorySource old_source(old);
  auto plan = kest::plan_delta(*index, old_source);
  if (!plan) fault("no plan for an honest index");
  check_plan(*index, *plan);
  std::string out;
  for (const auto& step : plan->steps) {
    if (step.kind == kest::DeltaStep::Kind::Copy) {
      if (step.source > old.size() || old.size() - step.source < step.length) fault("a copy outside the old file");
      out += old.substr(step.source, step.length);
    } else {
      out += fresh.substr(step.offset, step.length);
    }
  }
  if (out != fresh) fault("the plan does not rebuild the new file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    hostile_index(rest);
  } else {
    rebuild(rest);
  }
  return 0;
}
