// Block indexes and block matching: the binary format read strictly, the rolling
// checksum, and the plans built from an old file for a new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cdn/block_index.h"
#include "cdn/delta.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kest {
namespace {

constexpr std::uint32_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;
// In a list of found blocks, each entry is the block's offset in the old file, or this marker when
// the old file does not have it.
constexpr std::uint64_t NF = BLOCK_NOT_FOUND;
using Kind = DeltaStep::Kind;

using test::random_bytes;

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A block_size of 0 leaves the choice to build_block_index. A failed build is reported without
// ending the test, because a helper that returns a value cannot use ASSERT; the caller then gets
// an empty index.
BlockIndex index_of(const std::string& data, std::uint32_t block_size = 0) {
  MemorySource source(data);
  auto index = build_block_index(source, block_size);
  EXPECT_TRUE(index.ok()) << index.error();
  return index.ok() ? *index : BlockIndex{};
}

// The new file rebuilt from the plan: copies from the old file, fetched runs from the new.
std::string apply(const DeltaPlan& plan, const std::string& old_file, const std::string& new_file) {
  std::string out;
  for (const DeltaStep& s : plan.steps) {
    // Steps must follow one another in the new file with neither gap nor overlap, so each one
    // starts where the output so far ends.
    EXPECT_EQ(s.offset, out.size());
    if (s.kind == Kind::Copy) {
      // substr cuts a copy short at the end of the old file instead of failing. Such a copy shows
      // up as a wrong offset at the next step, or as a difference in the final comparison.
      out += old_file.substr(s.source, s.length);
    } else {
      out += new_file.substr(s.offset, s.length);
    }
  }
  return out;
}

// Builds the index from the new file only and matches it against the old one, as a client without
// the new file would. Each plan made here is also applied, so callers need to check only its cost:
// the rebuilt file must equal the new one, and copied plus fetched bytes must add up to its
// length.
DeltaPlan plan_for(const std::string& old_file, const std::string& new_file, std::uint32_t block_size,
                   unsigned threads = 1) {
  const BlockIndex index = index_of(new_file, block_size);
  MemorySource local(old_file);
  auto plan = plan_delta(index, local, threads);
  EXPECT_TRUE(plan.ok()) << plan.error();
  // The checks above do not stop the function, so it has to leave before the plan is dereferenced.
  if (!plan.ok()) return {};
  EXPECT_EQ(apply(*plan, old_file, new_file), new_file);
  EXPECT_EQ(plan->copy_bytes + plan->fetch_bytes, new_file.size());
  return *plan;
}

// ---- the checksums

TEST(WeakChecksum, KnownValuesOfTheFormat) {
  // a = 97 + 98 + 99, b = 3·97 + 2·98 + 1·99
  EXPECT_EQ(weak_checksum(bytes("abc"), 3), 294u | (586u << 16));
  EXPECT_EQ(weak_checksum(bytes(""), 0), 0u);
  // Both halves wrap at 65536: 1024 bytes of 0xff give a = 261120 mod 65536.
  const std::string ff(1024, '\xff');
  // 261120 less three times 65536 leaves a = 64512.
  const std::uint32_t a = (1024u * 255u) % 65536u;
  // The weights run from 1024 down to 1, so the sum is 255 · 1024 · 1025 / 2 = 133824000, which
  // leaves b = 65024 after the wrap.
  const std::uint32_t b = static_cast<std::uint32_t>((255ull * 1024 * 1025 / 2) % 65536u);
  EXPECT_EQ(weak_checksum(bytes(ff), ff.size()), a | (b << 16));
}

// When a window moves on, the byte that leaves has been counted window times in b, modulo 65536.
// The sizes cover the cases of that product: a single byte, ordinary blocks, 65536 and 1 MiB where
// it wraps to zero, and 70000 where the window itself exceeds 16 bits.
TEST(WeakChecksum, RollingEqualsFreshAtEveryOffset) {
  const std::string data = random_bytes(3 * MiB, 5);
  for (std::size_t window : {std::size_t{1}, std::size_t{1024}, std::size_t{4096}, std::size_t{65536},
                             std::size_t{70000}, std::size_t{MiB}}) {
    SCOPED_TRACE(window);
    RollingChecksum rolling(bytes(data), window);
    // The bound keeps pos + window inside the data, since roll needs the byte that enters as well
    // as the one that leaves.
    for (std::size_t pos = 0; pos + window < data.size(); ++pos) {
      // A fresh checksum costs a whole window, so it is computed only at every 9973rd position and
      // on the last pass. Rolling carries an error forward, so the positions between are covered
      // too.
      if (pos % 9973 == 0 || pos + window + 1 == data.size()) {
        ASSERT_EQ(rolling.value(), weak_checksum(bytes(data) + pos, window)) << "at " << pos;
      }
      rolling.roll(bytes(data)[pos], bytes(data)[pos + window]);
    }
  }
}

TEST(StrongHash, IsTheFirstEightBytesOfTheMd5) {
  auto h = strong_hash(bytes("abc"), 3);  // MD5 900150983cd24fb0d6963f7d28e17f72
  ASSERT_TRUE(h.ok()) << h.error();
  // The bytes stay in digest order; they are not turned into an integer.
  EXPECT_EQ(*h, (StrongHash{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0}));
}

TEST(BlockSize, GrowsWithTheFileWithinItsLimits) {
  struct Case {
    std::uint64_t length;
    std::uint32_t block;
  };
  // The expected sizes are the smallest power of two, from 4096 up to 1 MiB, that keeps a file
  // within 262144 blocks. 1024 MiB is exactly 262144 blocks of 4096, so one byte more doubles the
  // block. 5000 MiB would be 320000 blocks of 16384, hence 32768. At 2^50 bytes the upper limit
  // holds and the block count grows instead.
  const Case cases[] = {
      {1, 4096},
      {MiB, 4096},
      {512 * MiB, 4096},
      {1024 * MiB, 4096},
      {1024 * MiB + 1, 8192},
      {2048 * MiB, 8192},
      {5000 * MiB, 32768},
      {std::uint64_t{1} << 38, 1024 * 1024},
      {std::uint64_t{1} << 50, 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(block_size_for(c.length), c.block);
  }
}

// ---- the format

TEST(BlockIndexFormat, EncodesHeaderAndEntriesAndReadsThemBack) {
  // Three full blocks and a short one of 100 bytes, 12388 bytes in all, so that the length of the
  // last block is tested as well.
  const std::string data = random_bytes(3 * 4096 + 100, 1);
  const BlockIndex index = index_of(data);
  ASSERT_EQ(index.block_size, 4096u);
  ASSERT_EQ(index.block_count(), 4u);
  EXPECT_EQ(index.block_length(3), 100u);
  const std::string encoded = encode_block_index(index);
  ASSERT_EQ(encoded.size(), 24u + 4 * 12);
  EXPECT_EQ(encoded.substr(0, 8), "KESTBLKS");
  // The explicit lengths here and below matter: without them the string would end at its first
  // zero byte.
  EXPECT_EQ(encoded.substr(8, 4), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(encoded.substr(12, 4), std::string("\x00\x10\x00\x00", 4));
  EXPECT_EQ(encoded.substr(16, 8), std::string("\x64\x30\x00\x00\x00\x00\x00\x00", 8));  // 12388
  // The last entry: the weak checksum of the last 100 bytes, then their strong hash.
  const std::uint32_t weak = weak_checksum(bytes(data) + 3 * 4096, 100);
  const std::string last = encoded.substr(24 + 3 * 12);
  // Entries are little-endian. Each char goes through uint8_t first, or a byte from 0x80 up would
  // be sign-extended and spoil the higher bits.
  EXPECT_EQ(static_cast<std::uint8_t>(last[0]) | (static_cast<std::uint8_t>(last[1]) << 8) |
                (static_cast<std::uint8_t>(last[2]) << 16) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(last[3])) << 24),
            weak);
  EXPECT_EQ(std::memcmp(last.data() + 4, strong_hash(bytes(data) + 3 * 4096, 100)->data(), 8), 0);
  auto parsed = parse_block_index(encoded);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, index);
}

// Writes the 24 header bytes: magic, version, block size and file length, the numbers
// little-endian. Exactly eight characters are taken from magic, so it must not be shorter.
std::string header(const char* magic, std::uint32_t version, std::uint32_t block, std::uint64_t length) {
  std::string s(magic, 8);
  for (int i = 0; i < 4; ++i) s += static_cast<char>((version >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) s += static_cast<char>((block >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) s += static_cast<char>((length >> (8 * i)) & 0xff);
  return s;
}

TEST(BlockIndexFormat, HostileInputGivesAClearError) {
  // 10000 bytes in blocks of 4096 make three blocks, and three entries of 12 bytes make 36. With
  // the header, a complete index is 60 bytes.
  const std::string entries3(36, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Since the messages are compared whole, the cases also fix the order of the checks: a bad block
  // size or file length is reported even though the entries are absent. The manifest text is 26
  // bytes long, enough to get past the header check to the signature. For length 2^64-1 the count
  // must be rounded up without overflow: adding 4095 first would wrap and give 0 blocks instead of
  // 2^52.
  const Case cases[] = {
      {"empty", "", "индекс блоков: обрезан заголовок (0 из 24 байт)"},
      {"short header", header("KESTBLKS", 1, 4096, 10000).substr(0, 23),
       "индекс блоков: обрезан заголовок (23 из 24 байт)"},
      {"other magic", header("KESTBLKZ", 1, 4096, 10000) + entries3, "индекс блоков: неверная сигнатура"},
      {"a manifest", std::string("{\"RustClient.exe\": \"0123\"}"), "индекс блоков: неверная сигнатура"},
      {"version 2", header("KESTBLKS", 2, 4096, 10000) + entries3, "индекс блоков: версия 2 не поддерживается"},
      {"version 0", header("KESTBLKS", 0, 4096, 10000) + entries3, "индекс блоков: версия 0 не поддерживается"},
      {"block 0", header("KESTBLKS", 1, 0, 10000), "индекс блоков: недопустимый размер блока 0"},
      {"block 512", header("KESTBLKS", 1, 512, 10000), "индекс блоков: недопустимый размер блока 512"},
      {"block 3000", header("KESTBLKS", 1, 3000, 10000), "индекс блоков: недопустимый размер блока 3000"},
      {"block 2 MiB", header("KESTBLKS", 1, 2 * 1024 * 1024, 10000),
       "индекс блоков: недопустимый размер блока 2097152"},
      {"block 2^31", header("KESTBLKS", 1, 0x80000000u, 10000),
       "индекс блоков: недопустимый размер блока 2147483648"},
      {"length 0", header("KESTBLKS", 1, 4096, 0), "индекс блоков: нулевая длина файла"},
      {"length 2^64-1", header("KESTBLKS", 1, 4096, ~std::uint64_t{0}),
       "индекс блоков: слишком много блоков (4503599627370496)"},
      {"4 Mi + 1 blocks", header("KESTBLKS", 1, 1024, (std::uint64_t{1} << 32) + 1),
       "индекс блоков: слишком много блоков (4194305)"},
      {"one entry short", header("KESTBLKS", 1, 4096, 10000) + entries3.substr(0, 24),
       "индекс блоков: 48 байт вместо 60"},
      {"one byte short", header("KESTBLKS", 1, 4096, 10000) + entries3.substr(0, 35),
       "индекс блоков: 59 байт вместо 60"},
      {"one byte over", header("KESTBLKS", 1, 4096, 10000) + entries3 + "x", "индекс блоков: 61 байт вместо 60"},
      {"header only", header("KESTBLKS", 1, 4096, 10000), "индекс блоков: 24 байт вместо 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_block_index(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The same header with exactly its entries is accepted.
  auto good = parse_block_index(header("KESTBLKS", 1, 4096, 10000) + entries3);
  // The entries are just 'x' bytes: parsing checks the structure, and cannot tell whether the
  // checksums belong to a file.
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->block_count(), 3u);
  EXPECT_EQ(good->block_length(2), 10000u - 8192u);
}

TEST(BlockIndexFormat, LargestIndexBoundsWhatAReaderReceives) {
  // The bound assumes the smallest block, 1024 bytes, not the 4096 that block_size_for would pick,
  // because an index may be built with either. One byte over 1 MiB adds a whole entry.
  EXPECT_EQ(max_block_index_size(MiB), 24u + 1024 * 12);
  EXPECT_EQ(max_block_index_size(MiB + 1), 24u + 1025 * 12);
  // Never more than the most blocks any index may have.
  EXPECT_EQ(max_block_index_size(std::uint64_t{1} << 50), 24u + MAX_BLOCKS * 12);
  const std::string data = random_bytes(MiB + 77, 3);
  EXPECT_LE(encode_block_index(index_of(data)).size(), max_block_index_size(data.size()));
  // With 1024-byte blocks this file has 1025 blocks, so its index of 12324 bytes meets the bound
  // exactly.
  EXPECT_LE(encode_block_index(index_of(data, 1024)).size(), max_block_index_size(data.size()));
}

// ---- plans

TEST(DeltaPlanTest, NeighbouringBlocksMerge) {
  // The matches are handed to make_delta_plan as offsets, so the checksums can stay zero. Only the
  // geometry counts: six full blocks and a last one of 10 bytes.
  BlockIndex index;
  index.block_size = 1024;
  index.file_length = 6 * 1024 + 10;
  index.weak.assign(7, 0);
  index.strong.assign(7, StrongHash{});
  const std::uint64_t B = 1024;
  // Blocks 0 and 1 are consecutive locally, 2 and 3 missing, 4 somewhere else,
  // 5 right after it, the short last block missing.
  const DeltaPlan plan = make_delta_plan(index, {0, B, NF, NF, 9 * B, 10 * B, NF});
  const std::vector<DeltaStep> want = {
      {Kind::Copy, 0, 2 * B, 0},
      {Kind::Fetch, 2 * B, 2 * B, 0},
      {Kind::Copy, 4 * B, 2 * B, 9 * B},
      {Kind::Fetch, 6 * B, 10, 0},
  };
  EXPECT_EQ(plan.steps, want);
  EXPECT_EQ(plan.copy_bytes, 4 * B);
  EXPECT_EQ(plan.fetch_bytes, 2 * B + 10);
  EXPECT_EQ(plan.fetch_runs, 2u);

  // Local copies that are not consecutive stay apart even when adjacent in the new file.
  const DeltaPlan apart = make_delta_plan(index, {3 * B, 0, 5 * B, 6 * B, NF, NF, NF});
  // Blocks 0 and 1 come from 3B and 0 and stay two copies; blocks 2 and 3 are consecutive locally
  // and merge; the three missing blocks form one fetch.
  EXPECT_EQ(apart.steps.size(), 4u);
  EXPECT_EQ(apart.steps[2], (DeltaStep{Kind::Copy, 2 * B, 2 * B, 5 * B}));
  EXPECT_EQ(apart.steps[3], (DeltaStep{Kind::Fetch, 4 * B, 2 * B + 10, 0}));
}

TEST(DeltaPlanTest, EditsOfTheOldFileCostOnlyTheBlocksTheyTouch) {
  const std::uint32_t B = 4096;
  const std::string base = random_bytes(64 * B + 1234, 11);
  struct Case {
    const char* name;
    std::string old_file;
    std::string new_file;
    std::uint64_t max_fetch;  // bytes fetched at most
    std::uint64_t runs;       // fetched runs
  };
  std::string scattered = base;
  for (std::size_t b : {3u, 17u, 40u, 41u}) scattered[b * B + 100] ^= 0x5a;
  std::string inserted = base;
  // The insertion covers bytes 5000 to 6023, all inside block 1. Later blocks exist in the old
  // file 1024 bytes earlier, so only that block is fetched.
  inserted.insert(5000, random_bytes(1024, 12));
  std::string removed = base;
  removed.erase(9000, 700);
  // Block 32 of the new file joins the old 1234-byte tail to the first 2862 bytes of the old file.
  // Those never stood together, so it is the block to fetch.
  std::string swapped = base.substr(32 * B) + base.substr(0, 32 * B);
  std::string repeated(40 * B, '\0');
  repeated += random_bytes(B, 13) + std::string(20 * B, '\0');
  const Case cases[] = {
      {"unchanged", base, base, 0, 0},
      // 3, 17 and 40+41 (adjacent, so one run)
      {"scattered bytes", base, scattered, 4 * B, 3},
      {"1 KiB inserted", base, inserted, 2 * B, 1},
      {"700 bytes removed", base, removed, 2 * B, 1},
      {"halves swapped", base, swapped, 2 * B, 1},  // the short tail lands mid-file: fetched
      {"old file lost its end", base.substr(0, 30 * B), base, 35 * B, 1},
      {"old file is empty", "", base, base.size(), 1},
      {"everything different", random_bytes(base.size(), 14), base, base.size(), 1},
      {"repeated blocks from one local block", std::string(B, '\0'), repeated, B, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeltaPlan plan = plan_for(c.old_file, c.new_file, B);
    // The byte limit is an upper bound, while the number of runs is exact.
    EXPECT_LE(plan.fetch_bytes, c.max_fetch);
    EXPECT_EQ(plan.fetch_runs, c.runs);
  }
}

TEST(DeltaPlanTest, ShortLastBlockFoundAfterItsNeighbourAndAtTheEnd) {
  const std::uint32_t B = 1024;
  const std::string data = random_bytes(20 * B + 300, 21);
  // Shifted by an insertion: the tail follows the copy of the block before it.
  std::string old_file = data;
  // Six bytes push each block off its 1024-byte boundary, so matches must be found at unaligned
  // offsets.
  old_file.insert(0, "prefix");
  DeltaPlan plan = plan_for(old_file, data, B);
  EXPECT_EQ(plan.fetch_bytes, 0u);
  // The block before the tail changed: the tail is still found at the end.
  std::string changed = data;
  changed[19 * B + 5] ^= 1;
  plan = plan_for(data, changed, B);
  EXPECT_EQ(plan.fetch_bytes, B);
  ASSERT_EQ(plan.steps.size(), 3u);
  // The tail is copied although the block before it is fetched, so it cannot depend on following a
  // copy.
  EXPECT_EQ(plan.steps[2], (DeltaStep{Kind::Copy, 20 * B, 300, 20 * B}));
}

TEST(DeltaPlanTest, ThreadsFindWhatOneThreadFinds) {
  const std::uint32_t B = 4096;
  std::string old_file = random_bytes(80 * MiB, 31);
  std::string new_file = old_file;
  new_file.insert(1000, random_bytes(1024, 32));
  std::mt19937 rng(33);
  // The flips come before the block is moved in below, which keeps that block identical to its
  // source. They touch at most 200 blocks, and the insertion one more, which is where the limit on
  // fetched bytes comes from.
  for (int i = 0; i < 200; ++i) new_file[rng() % new_file.size()] ^= 0x11;
  // A block that moved across the stretches of the threads.
  new_file.replace(100 * B, B, old_file.substr(70 * MiB + 17, B));
  const DeltaPlan one = plan_for(old_file, new_file, B, 1);
  const DeltaPlan three = plan_for(old_file, new_file, B, 3);
  EXPECT_EQ(one.fetch_bytes, three.fetch_bytes);
  EXPECT_EQ(one.fetch_runs, three.fetch_runs);
  EXPECT_LE(one.fetch_bytes, (200 + 2) * std::uint64_t{B});
  EXPECT_GT(one.copy_bytes, 79 * MiB);
}

TEST(DeltaPlanTest, ManyWeakMatchesWithOtherStrongHashesEndTheSearch) {
  // An index whose every block claims the weak checksum of zero bytes with
  // another strong hash, against a local file of zeros: each window would cost a
  // digest. The search gives up instead of taking that long.
  BlockIndex index;
  index.block_size = 1024;
  index.file_length = 64 * 1024;
  const std::string zeros(1024, '\0');
  index.weak.assign(64, weak_checksum(bytes(zeros), zeros.size()));
  // Distinct strong hashes keep the 64 entries from being duplicates of one another, though they
  // share one weak checksum.
  for (int i = 0; i < 64; ++i) index.strong.push_back(StrongHash{1, static_cast<std::uint8_t>(i)});
  const std::string local(4 * MiB, '\0');
  MemorySource source(local);
  auto r = find_local_blocks(index, source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "индекс блоков: слишком много ложных совпадений");

  // A few such windows are only counted.
  const std::string small(1024 + 2000, '\0');
  MemorySource few(small);
  auto counted = find_local_blocks(index, few);
  ASSERT_TRUE(counted.ok()) << counted.error();
  // 3024 bytes hold 3024 - 1024 + 1 = 2001 windows. Each counts once, not once for each of the 64
  // entries with the same weak checksum.
  EXPECT_EQ(counted->false_hits, 2001u);
  EXPECT_TRUE(std::all_of(counted->found.begin(), counted->found.end(), [](std::uint64_t f) { return f == NF; }));
}

TEST(DeltaPlanTest, FileSourceReadsAtOffsetsAndReportsAShrunkenFile) {
  test::TempDir dir;
  const std::string data = random_bytes(3 * MiB + 5, 41);
  test::write_file(dir.path() / "old.bin", data);
  auto source = open_file_source(dir.path() / "old.bin");
  ASSERT_TRUE(source.ok()) << source.error();
  EXPECT_EQ((*source)->size(), data.size());
  std::string part(100, '\0');
  ASSERT_TRUE((*source)->read_at(2 * MiB + 3, part.data(), part.size()).ok());
  EXPECT_EQ(part, data.substr(2 * MiB + 3, 100));
  const DeltaPlan plan = [&] {
    auto p = plan_delta(index_of(data), **source, 2);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : DeltaPlan{};
  }();
  // Everything is copied, the last 5 bytes included.
  EXPECT_EQ(plan.copy_bytes, data.size());
  // The source stays open while the file shrinks to 1 MiB. The next read lies inside the size it
  // had when opened but past what is left, and must fail rather than return a partly filled
  // buffer.
  test::write_file(dir.path() / "old.bin", data.substr(0, MiB));
  auto r = (*source)->read_at(2 * MiB, part.data(), part.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "файл изменился во время чтения");
  auto missing = open_file_source(dir.path() / "none.bin");
  ASSERT_FALSE(missing.ok());
  // Only the path at the start is compared, because the rest of the message is not fixed here.
  EXPECT_EQ(missing.error().rfind(path_utf8(dir.path() / "none.bin") + ": ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace kest
