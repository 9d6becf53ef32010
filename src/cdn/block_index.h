// The block index of a published file: its length, its block size, and for every
// block a rolling weak checksum and a short strong hash. The publisher writes one
// beside every large file (under /blocks/); the launcher reads it to find which
// blocks of the new version it already holds in the old one.
//
// Binary format, all integers little-endian:
//
//   offset  size  field
//   0       8     magic "KESTBLKS"
//   8       4     format version, 1
//   12      4     block size B in bytes: a power of two from 1 KiB to 1 MiB
//   16      8     file length L in bytes, at least 1
//   24      12·n  n = ceil(L / B) entries, one per block in file order:
//                   4 bytes  weak checksum of the block's bytes (below)
//                   8 bytes  the first 8 bytes of the MD5 of the block's bytes
//
// The last block holds L − (n − 1)·B bytes; every other block holds B. Nothing
// follows the last entry. The weak checksum of bytes x₀ … x_{m−1} is
// a + 65536·b with a = Σ xᵢ mod 65536 and b = Σ (m − i)·xᵢ mod 65536: the
// rsync checksum, which rolls one byte along in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kest {

// Files smaller than this are always downloaded whole and get no index.
inline constexpr std::uint64_t DELTA_MIN_SIZE = 1024 * 1024;

inline constexpr char BLOCK_INDEX_MAGIC[8] = {'K', 'E', 'S', 'T', 'B', 'L', 'K', 'S'};
inline constexpr std::uint32_t BLOCK_INDEX_VERSION = 1;
inline constexpr std::size_t BLOCK_INDEX_HEADER = 24;
inline constexpr std::size_t BLOCK_STRONG_SIZE = 8;
inline constexpr std::size_t BLOCK_ENTRY_SIZE = 4 + BLOCK_STRONG_SIZE;
inline constexpr std::uint32_t MIN_BLOCK_SIZE = 1024;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 1024 * 1024;
// The most blocks an index may have (48 MiB of entries); the publisher's block
// size keeps real files far below it.
inline constexpr std::uint64_t MAX_BLOCKS = std::uint64_t{1} << 22;

using StrongHash = std::array<std::uint8_t, BLOCK_STRONG_SIZE>;

struct BlockIndex {
  std::uint64_t file_length = 0;
  std::uint32_t block_size = 0;
  std::vector<std::uint32_t> weak;    // one per block
  std::vector<StrongHash> strong;     // one per block

  std::uint64_t block_count() const { return weak.size(); }
  std::uint64_t block_offset(std::uint64_t block) const { return block * block_size; }
  // Bytes of the block: B, or fewer for the last block.
  std::uint32_t block_length(std::uint64_t block) const;

  bool operator==(const BlockIndex&) const = default;
};

// The block size the publisher uses for a file of `length` bytes: the smallest
// power of two of at least 4 KiB that keeps the file within 2^18 blocks (4 KiB up
// to 1 GiB, 8 KiB up to 2 GiB, and so on, at most 1 MiB).
std::uint32_t block_size_for(std::uint64_t length);

// Number of blocks of a file of `length` bytes in blocks of `block_size`.
std::uint64_t block_count_for(std::uint64_t length, std::uint32_t block_size);

// The rsync weak checksum of a block, and its rolling form.
std::uint32_t weak_checksum(const std::uint8_t* data, std::size_t size);

class RollingChecksum {
 public:
  // The checksum of `window` bytes starting at `data`.
  RollingChecksum(const std::uint8_t* data, std::size_t window);
  // Moves the window one byte on: `out` leaves at the front, `in` enters at the back.
  void roll(std::uint8_t out, std::uint8_t in) {
    a_ = static_cast<std::uint16_t>(a_ + in - out);
    b_ = static_cast<std::uint16_t>(b_ + a_ - window_ * out);
  }
  std::uint32_t value() const { return std::uint32_t{a_} | (std::uint32_t{b_} << 16); }

 private:
  std::uint16_t a_ = 0;
  std::uint16_t b_ = 0;
  std::uint16_t window_ = 0;  // the window length modulo 65536
};

// The first 8 bytes of the MD5 of the bytes. The error is the system's text.
Result<StrongHash> strong_hash(const std::uint8_t* data, std::size_t size);

// Bytes that can be read at any offset, from several threads at once: a local
// file, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly `size` bytes at `offset`; offset + size must not pass size().
  // The error is the system's text.
  virtual Status read_at(std::uint64_t offset, void* buffer, std::size_t size) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  std::string_view bytes_;
};

// A file opened for shared reading; its length is taken when it is opened.
// Errors: "{path}: {system error}" when it cannot be opened; reads past the length
// it had (the file shrank meanwhile) fail with "файл изменился во время чтения".
Result<std::unique_ptr<ByteSource>> open_file_source(const std::filesystem::path& file);

// The index of the source's bytes in blocks of `block_size` (0: the publisher's
// choice, block_size_for). The error is a read or digest failure.
Result<BlockIndex> build_block_index(const ByteSource& source, std::uint32_t block_size = 0);

// The index in the binary format above.
std::string encode_block_index(const BlockIndex& index);

// Reads an index strictly: every field is checked and the byte count must be
// exactly that of the header's length and block size. Errors start with
// "индекс блоков: " and say what is wrong.
Result<BlockIndex> parse_block_index(std::string_view bytes);

// The largest index a file of `length` bytes can have (its smallest block size):
// a reader stops receiving past this.
std::uint64_t max_block_index_size(std::uint64_t length);

}  // namespace kest
