#include "cdn/delta.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace kest {

namespace {

constexpr std::size_t kScanChunk = 8 * 1024 * 1024;
// Below this a stretch of the local file is not worth a thread of its own.
constexpr std::uint64_t kMinStretch = 32 * 1024 * 1024;

struct Entry {
  std::uint32_t weak;
  StrongHash strong;
  std::uint32_t block;
};

bool less_key(const Entry& x, std::uint32_t weak, const StrongHash& strong) {
  return x.weak != weak ? x.weak < weak : x.strong < strong;
}

// The full-length blocks of an index, looked up by weak checksum and strong hash.
// A bit filter small enough to stay in the processor's cache answers most
// lookups of windows that match nothing; the entries of one weak checksum lie
// together, ordered by strong hash, so even an index whose blocks all share one
// weak checksum costs a binary search per window, not a walk.
class SignatureTable {
 public:
  explicit SignatureTable(const BlockIndex& index) {
    const std::uint64_t blocks = index.block_count();
    const bool short_tail = index.file_length % index.block_size != 0;
    const std::uint64_t full = short_tail ? blocks - 1 : blocks;
    entries_.reserve(full);
    for (std::uint64_t i = 0; i < full; ++i)
      entries_.push_back(Entry{index.weak[i], index.strong[i], static_cast<std::uint32_t>(i)});
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
      if (x.weak != y.weak) return x.weak < y.weak;
      if (x.strong != y.strong) return x.strong < y.strong;
      return x.block < y.block;
    });
    group_.resize(full);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const bool same = i > 0 && entries_[i].weak == entries_[i - 1].weak && entries_[i].strong == entries_[i - 1].strong;
      group_[entries_[i].block] = same ? group_[entries_[i - 1].block] : static_cast<std::uint32_t>(i);
    }
    // 16 filter bits per entry, at least 8 Ki bits.
    const std::uint64_t slots = std::bit_ceil(std::max<std::uint64_t>(full, 1));
    filter_bits_ = std::max(13, std::countr_zero(slots) + 4);
    filter_.assign((std::size_t{1} << filter_bits_) / 64, 0);
    for (const Entry& e : entries_) {
      const std::uint32_t h = filter_hash(e.weak);
      filter_[h / 64] |= std::uint64_t{1} << (h % 64);
    }
  }

  bool empty() const { return entries_.empty(); }
  std::uint64_t size() const { return entries_.size(); }

  // The entries with the same content as full block `block` (itself included).
  std::pair<const Entry*, const Entry*> same_as(std::uint64_t block) const {
    const Entry* lo = entries_.data() + group_[block];
    const Entry* hi = lo + 1;
    const Entry* end = entries_.data() + entries_.size();
    while (hi != end && hi->weak == lo->weak && hi->strong == lo->strong) ++hi;
    return {lo, hi};
  }

  bool maybe(std::uint32_t weak) const {
    const std::uint32_t h = filter_hash(weak);
    return (filter_[h / 64] >> (h % 64)) & 1u;
  }

  // Entries with this weak checksum.
  std::pair<const Entry*, const Entry*> with_weak(std::uint32_t weak) const {
    auto lo = std::lower_bound(entries_.begin(), entries_.end(), weak,
                               [](const Entry& e, std::uint32_t w) { return e.weak < w; });
    auto hi = std::upper_bound(lo, entries_.end(), weak, [](std::uint32_t w, const Entry& e) { return w < e.weak; });
    return {entries_.data() + (lo - entries_.begin()), entries_.data() + (hi - entries_.begin())};
  }

  // Of those, the entries that also have this strong hash.
  static std::pair<const Entry*, const Entry*> with_strong(std::pair<const Entry*, const Entry*> range,
                                                           std::uint32_t weak, const StrongHash& strong) {
    const Entry* lo = std::lower_bound(range.first, range.second, 0, [&](const Entry& e, int) {
      return less_key(e, weak, strong);
    });
    const Entry* hi = lo;
    while (hi != range.second && hi->strong == strong) ++hi;
    return {lo, hi};
  }

 private:
  std::uint32_t filter_hash(std::uint32_t weak) const {
    return static_cast<std::uint32_t>((weak * 0x9e3779b1u) >> (32 - filter_bits_));
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> group_;  // per full block: where its content's entries begin
  std::vector<std::uint64_t> filter_;
  int filter_bits_ = 13;
};

struct ScanShared {
  std::atomic<std::uint64_t> false_hits{0};
  std::uint64_t budget = 0;
  std::atomic<bool> stop{false};
};

// A window of the local file kept in memory while the scan moves through it.
class Window {
 public:
  Window(const ByteSource& source, std::size_t capacity) : source_(source), buffer_(capacity) {}

  // Makes [pos, pos + need) available (need is cut at the end of the source) and
  // gives a pointer to pos.
  Result<const std::uint8_t*> at(std::uint64_t pos, std::size_t need) {
    need = static_cast<std::size_t>(std::min<std::uint64_t>(need, source_.size() - pos));
    if (pos < start_ || pos + need > start_ + length_) {
      std::size_t keep = 0;
      if (pos >= start_ && pos < start_ + length_) {
        keep = static_cast<std::size_t>(start_ + length_ - pos);
        std::memmove(buffer_.data(), buffer_.data() + (pos - start_), keep);
      }
      const auto more =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - keep, source_.size() - pos - keep));
      if (auto st = source_.read_at(pos + keep, buffer_.data() + keep, more); !st) return fail(st.error());
      start_ = pos;
      length_ = keep + more;
    }
    return buffer_.data() + (pos - start_);
  }

 private:
  const ByteSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

// The rolling search over window starts in [begin, end) of the local file.
Status scan_stretch(const BlockIndex& index, const SignatureTable& table, const ByteSource& local,
                    std::uint64_t begin, std::uint64_t end, std::vector<std::uint64_t>& found, ScanShared& shared) {
  const std::uint32_t bs = index.block_size;
  const std::uint64_t size = local.size();
  if (table.empty() || size < bs) return {};
  end = std::min(end, size - bs + 1);
  if (begin >= end) return {};
  // The buffer need not be larger than what this stretch reads.
  const std::uint64_t reads = std::min<std::uint64_t>(size - begin, end - begin + bs);
  Window window(local, static_cast<std::size_t>(
                           std::min<std::uint64_t>(std::max<std::size_t>(kScanChunk, 4 * std::size_t{bs}), reads)));
  std::uint64_t pos = begin;
  std::optional<RollingChecksum> rolling;
  const std::uint8_t* p = nullptr;
  std::uint64_t p_pos = 0;        // file offset of p[0]
  std::uint64_t p_end = 0;        // file offset one past the last byte behind p
  std::uint64_t expected = BLOCK_NOT_FOUND;  // the block after the last match
  while (pos < end) {
    // p must cover the window and the byte after it, which rolls in next.
    const std::uint64_t need = std::min<std::uint64_t>(std::uint64_t{bs} + 1, size - pos);
    if (p == nullptr || pos + need > p_end) {
      if (shared.stop.load(std::memory_order_relaxed)) return {};
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(kScanChunk / 2, std::size_t{bs} + 1), reads));
      auto got = window.at(pos, want);
      if (!got) return fail(got.error());
      p = *got;
      p_pos = pos;
      p_end = std::min<std::uint64_t>(pos + want, size);
    }
    const std::uint8_t* w = p + (pos - p_pos);
    std::optional<StrongHash> strong;  // of this window, once computed
    auto strong_here = [&]() -> Status {
      if (strong) return {};
      auto h = strong_hash(w, bs);
      if (!h) return fail(h.error());
      strong = *h;
      return {};
    };
    std::pair<const Entry*, const Entry*> hits{nullptr, nullptr};
    if (!rolling) {
      rolling.emplace(w, bs);
      // Right after a match the next block most likely follows: it is checked
      // directly, without the table.
      if (expected < table.size() && rolling->value() == index.weak[expected]) {
        if (auto st = strong_here(); !st) return st;
        if (*strong == index.strong[expected]) hits = table.same_as(expected);
      }
    }
    const std::uint32_t weak = rolling->value();
    if (hits.first == nullptr && table.maybe(weak)) {
      const auto candidates = table.with_weak(weak);
      if (candidates.first != candidates.second) {
        if (auto st = strong_here(); !st) return st;
        hits = SignatureTable::with_strong(candidates, weak, *strong);
        if (hits.first == hits.second) hits = {nullptr, nullptr};
      }
    }
    if (hits.first != nullptr) {
      if (found[hits.first->block] == BLOCK_NOT_FOUND)
        for (const Entry* e = hits.first; e != hits.second; ++e) found[e->block] = pos;
      // Which of the blocks of this content is here is not known; the one that
      // follows the previous match is the best guess for what comes next.
      std::uint64_t matched = hits.first->block;
      for (const Entry* e = hits.first; e != hits.second; ++e)
        if (e->block == expected) matched = expected;
      expected = matched + 1;
      pos += bs;
      rolling.reset();
      continue;
    }
    expected = BLOCK_NOT_FOUND;
    if (strong && shared.false_hits.fetch_add(1, std::memory_order_relaxed) + 1 > shared.budget) {
      shared.stop = true;
      return fail("индекс блоков: слишком много ложных совпадений");
    }
    if (pos + bs >= size) break;
    rolling->roll(w[0], w[bs]);
    ++pos;
  }
  return {};
}

// The short last block of a file is looked for where it most likely is: right
// after the local copy of the block before it, and at the end of the local file.
Status find_tail(const BlockIndex& index, const ByteSource& local, std::vector<std::uint64_t>& found) {
  const std::uint64_t last = index.block_count() - 1;
  const std::uint32_t length = index.block_length(last);
  if (length == index.block_size) return {};
  std::vector<std::uint64_t> candidates;
  if (last > 0 && found[last - 1] != BLOCK_NOT_FOUND) candidates.push_back(found[last - 1] + index.block_size);
  if (local.size() >= length) candidates.push_back(local.size() - length);
  std::vector<std::uint8_t> bytes(length);
  for (std::uint64_t at : candidates) {
    if (at > local.size() || local.size() - at < length) continue;
    if (auto st = local.read_at(at, bytes.data(), length); !st) return fail(st.error());
    if (weak_checksum(bytes.data(), length) != index.weak[last]) continue;
    auto strong = strong_hash(bytes.data(), length);
    if (!strong) return fail(strong.error());
    if (*strong == index.strong[last]) {
      found[last] = at;
      break;
    }
  }
  return {};
}

}  // namespace

Result<BlockMatches> find_local_blocks(const BlockIndex& index, const ByteSource& local, unsigned threads) {
  BlockMatches out;
  const std::uint64_t blocks = index.block_count();
  out.found.assign(blocks, BLOCK_NOT_FOUND);
  if (blocks == 0) return out;
  const SignatureTable table(index);
  ScanShared shared;
  shared.budget = 2 * blocks + 4096;

  const std::uint64_t size = local.size();
  const std::uint64_t bs = index.block_size;
  const std::uint64_t most = std::max<std::uint64_t>(1, size / kMinStretch);
  const unsigned count = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, std::min<std::uint64_t>(most, 64)));
  // Stretches start on block boundaries of the local file.
  std::uint64_t stretch = (size + count - 1) / count;
  stretch = (stretch + bs - 1) / bs * bs;
  std::vector<std::vector<std::uint64_t>> results(count);
  std::vector<Status> statuses(count);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < count; ++t) {
    const std::uint64_t begin = std::min(size, t * stretch);
    const std::uint64_t end = t + 1 == count ? size : std::min(size, begin + stretch);
    auto work = [&, t, begin, end] {
      auto& found = t == 0 ? out.found : results[t];
      if (t != 0) found.assign(blocks, BLOCK_NOT_FOUND);
      statuses[t] = scan_stretch(index, table, local, begin, end, found, shared);
    };
    if (t + 1 == count) {
      work();  // the calling thread takes the last stretch
      break;
    }
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      work();  // no thread to be had: this one does the stretch itself
    }
  }
  for (auto& w : workers) w.join();
  for (const Status& st : statuses)
    if (!st) return fail(st.error());
  for (unsigned t = 1; t < count; ++t)
    for (std::uint64_t b = 0; b < blocks; ++b)
      if (out.found[b] == BLOCK_NOT_FOUND) out.found[b] = results[t][b];
  if (auto st = find_tail(index, local, out.found); !st) return fail(st.error());
  out.false_hits = shared.false_hits.load();
  return out;
}

DeltaPlan make_delta_plan(const BlockIndex& index, const std::vector<std::uint64_t>& found) {
  DeltaPlan plan;
  for (std::uint64_t b = 0; b < index.block_count(); ++b) {
    const std::uint64_t offset = index.block_offset(b);
    const std::uint64_t length = index.block_length(b);
    const bool have = b < found.size() && found[b] != BLOCK_NOT_FOUND;
    DeltaStep* last = plan.steps.empty() ? nullptr : &plan.steps.back();
    if (have) {
      plan.copy_bytes += length;
      if (last && last->kind == DeltaStep::Kind::Copy && last->source + last->length == found[b]) {
        last->length += length;
        continue;
      }
      plan.steps.push_back(DeltaStep{DeltaStep::Kind::Copy, offset, length, found[b]});
    } else {
      plan.fetch_bytes += length;
      if (last && last->kind == DeltaStep::Kind::Fetch) {
        last->length += length;
        continue;
      }
      plan.steps.push_back(DeltaStep{DeltaStep::Kind::Fetch, offset, length, 0});
      ++plan.fetch_runs;
    }
  }
  return plan;
}

Result<DeltaPlan> plan_delta(const BlockIndex& index, const ByteSource& local, unsigned threads) {
  auto matches = find_local_blocks(index, local, threads);
  if (!matches) return fail(matches.error());
  return make_delta_plan(index, matches->found);
}

}  // namespace kest
