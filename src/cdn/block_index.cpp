/*
 * Cuts a file's bytes into fixed-size blocks, computes a weak and a strong hash for each, and
 * converts the result to and from its binary form. Building reads through ByteSource, so files and
 * memory take the same path, in chunks that hold whole blocks. Parsing trusts no header field
 * until it has been checked, because the later arithmetic and allocations depend on the earlier
 * checks. The weak and strong vectors run in parallel: entry i of both describes block i.
 */
#include "cdn/block_index.h"

#include <algorithm>
#include <cstring>

#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/shared_read.h"

namespace kest {

namespace {

constexpr std::size_t kBuildChunk = 4 * 1024 * 1024;

// Shifting writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
// 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const unsigned char* p) {
  // Each byte is widened to 32 bits before its shift; as a promoted int, a high byte of 0x80 or
  // more would shift into the sign bit.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint64_t get_u64(const unsigned char* p) {
  return std::uint64_t{get_u32(p)} | (std::uint64_t{get_u32(p + 4)} << 32);
}

// A power of two has one bit set, so v & (v - 1) clears it: 4096 & 4095 is 0. Zero would pass that
// test as well and is excluded separately.
bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

class FileSource final : public ByteSource {
 public:
  FileSource(platform::SharedReadFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Status read_at(std::uint64_t offset, void* buffer, std::size_t size) const override {
    auto* out = static_cast<char*>(buffer);
    // One read may return fewer bytes than asked, so the loop moves the pointer, offset and
    // remaining size together until the request is filled. A read of zero bytes means the file now
    // ends earlier than expected.
    while (size > 0) {
      auto got = file_.read_at(offset, out, size);
      if (!got) return fail(got.error());
      if (*got == 0) return fail("файл изменился во время чтения");
      out += *got;
      offset += *got;
      size -= *got;
    }
    return {};
  }

 private:
  mutable platform::SharedReadFile file_;
  std::uint64_t size_;
};

}  // namespace

// The block must be below block_count(), or the subtraction wraps. With a length of 10000 and
// blocks of 4096, block 2 starts at 8192 and has 1808 bytes.
std::uint32_t BlockIndex::block_length(std::uint64_t block) const {
  const std::uint64_t start = block_offset(block);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, file_length - start));
}

std::uint32_t block_size_for(std::uint64_t length) {
  // For 3 GiB, 4 KiB gives 786432 blocks and 8 KiB gives 393216, both over 262144; 16 KiB gives
  // 196608 and is chosen.
  std::uint32_t size = 4096;
  while (size < MAX_BLOCK_SIZE && block_count_for(length, size) > (std::uint64_t{1} << 18)) size *= 2;
  return size;
}

std::uint64_t block_count_for(std::uint64_t length, std::uint32_t block_size) {
  // Adding the remainder's block separately avoids the overflow that rounding length up first
  // could cause near the 64-bit limit. block_size must not be zero.
  return length / block_size + (length % block_size != 0 ? 1 : 0);
}

std::uint32_t weak_checksum(const std::uint8_t* data, std::size_t size) {
  // b = Σ (m − i)·xᵢ is the sum of the running sums of a. Sixteen bytes at a time
  // (a form compilers turn into vector code): each adds 16·a plus their own
  // weighted sum. Sums run in 32 bits and are cut at the end: the same values
  // modulo 65536.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    std::uint32_t sum = 0;
    std::uint32_t weighted = 0;
    for (std::uint32_t j = 0; j < 16; ++j) {
      sum += data[i + j];
      weighted += (16 - j) * data[i + j];
    }
    // This needs a as it was before the group, so a is updated afterwards. For the bytes 1, 2, 3
    // the tail loop below gives a = 1, 3, 6 and b = 1, 4, 10.
    b += 16 * a + weighted;
    a += sum;
  }
  for (; i < size; ++i) {
    a += data[i];
    b += a;
  }
  return (a & 0xffff) | ((b & 0xffff) << 16);
}

RollingChecksum::RollingChecksum(const std::uint8_t* data, std::size_t window)
    : window_(static_cast<std::uint16_t>(window)) {
  const std::uint32_t v = weak_checksum(data, window);
  a_ = static_cast<std::uint16_t>(v & 0xffff);
  b_ = static_cast<std::uint16_t>(v >> 16);
}

Result<StrongHash> strong_hash(const std::uint8_t* data, std::size_t size) {
  auto digest = platform::md5_of(data, size);
  if (!digest) return fail(digest.error());
  StrongHash out{};
  std::copy_n(digest->begin(), out.size(), out.begin());
  return out;
}

Status MemorySource::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  // Testing offset first keeps the subtraction from wrapping, and no sum of offset and size is
  // formed that could overflow.
  if (offset > bytes_.size() || size > bytes_.size() - offset) return fail("чтение за концом данных");
  std::memcpy(buffer, bytes_.data() + offset, size);
  return {};
}

Result<std::unique_ptr<ByteSource>> open_file_source(const std::filesystem::path& file) {
  auto opened = platform::SharedReadFile::open(file);
  if (!opened) return fail(path_utf8(file) + ": " + opened.error());
  // The size is read before the handle is moved into the source, and stays fixed from then on.
  auto size = opened->size();
  if (!size) return fail(path_utf8(file) + ": " + size.error());
  return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(std::move(*opened), *size));
}

Result<BlockIndex> build_block_index(const ByteSource& source, std::uint32_t block_size) {
  BlockIndex index;
  index.file_length = source.size();
  index.block_size = block_size != 0 ? block_size : block_size_for(index.file_length);
  const std::uint64_t blocks = block_count_for(index.file_length, index.block_size);
  index.weak.reserve(blocks);
  index.strong.reserve(blocks);
  // The chunk is a multiple of the block size, so a block never straddles two reads and only the
  // file's last block can be short. A block size above 4 MiB would round down to zero, hence the
  // max with one block.
  const std::size_t chunk = std::max<std::size_t>(kBuildChunk - kBuildChunk % index.block_size, index.block_size);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, index.file_length)));
  // An empty source skips the loop and yields an index without entries, which parse_block_index
  // would refuse once encoded.
  for (std::uint64_t offset = 0; offset < index.file_length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, index.file_length - offset));
    if (auto st = source.read_at(offset, buffer.data(), n); !st) return fail(st.error());
    for (std::size_t at = 0; at < n; at += index.block_size) {
      const std::size_t len = std::min<std::size_t>(index.block_size, n - at);
      index.weak.push_back(weak_checksum(buffer.data() + at, len));
      auto strong = strong_hash(buffer.data() + at, len);
      if (!strong) return fail(strong.error());
      index.strong.push_back(*strong);
    }
    offset += n;
  }
  return index;
}

std::string encode_block_index(const BlockIndex& index) {
  std::string out;
  out.reserve(BLOCK_INDEX_HEADER + index.weak.size() * BLOCK_ENTRY_SIZE);
  out.append(BLOCK_INDEX_MAGIC, sizeof BLOCK_INDEX_MAGIC);
  put_u32(out, BLOCK_INDEX_VERSION);
  put_u32(out, index.block_size);
  put_u64(out, index.file_length);
  // Nothing is validated here: strong must have at least as many entries as weak, and the header
  // fields are written as they stand.
  for (std::size_t i = 0; i < index.weak.size(); ++i) {
    put_u32(out, index.weak[i]);
    out.append(reinterpret_cast<const char*>(index.strong[i].data()), index.strong[i].size());
  }
  return out;
}

Result<BlockIndex> parse_block_index(std::string_view bytes) {
  const std::string prefix = "индекс блоков: ";
  if (bytes.size() < BLOCK_INDEX_HEADER)
    return fail(prefix + "обрезан заголовок (" + std::to_string(bytes.size()) + " из " +
                std::to_string(BLOCK_INDEX_HEADER) + " байт)");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, BLOCK_INDEX_MAGIC, sizeof BLOCK_INDEX_MAGIC) != 0) return fail(prefix + "неверная сигнатура");
  const std::uint32_t version = get_u32(p + 8);
  if (version != BLOCK_INDEX_VERSION) return fail(prefix + "версия " + std::to_string(version) + " не поддерживается");
  BlockIndex index;
  index.block_size = get_u32(p + 12);
  index.file_length = get_u64(p + 16);
  // This check must come before the block count, which divides by the block size.
  if (!power_of_two(index.block_size) || index.block_size < MIN_BLOCK_SIZE || index.block_size > MAX_BLOCK_SIZE)
    return fail(prefix + "недопустимый размер блока " + std::to_string(index.block_size));
  if (index.file_length == 0) return fail(prefix + "нулевая длина файла");
  const std::uint64_t blocks = block_count_for(index.file_length, index.block_size);
  // The cap bounds both the multiplication below and the memory that the vectors take.
  if (blocks > MAX_BLOCKS) return fail(prefix + "слишком много блоков (" + std::to_string(blocks) + ")");
  const std::uint64_t expected = BLOCK_INDEX_HEADER + blocks * BLOCK_ENTRY_SIZE;
  // A length of 10000 in blocks of 4096 needs 3 entries, so exactly 24 + 36 = 60 bytes. This
  // equality is what keeps the entry loop inside the buffer.
  if (bytes.size() != expected)
    return fail(prefix + std::to_string(bytes.size()) + " байт вместо " + std::to_string(expected));
  index.weak.resize(blocks);
  index.strong.resize(blocks);
  const unsigned char* e = p + BLOCK_INDEX_HEADER;
  for (std::uint64_t i = 0; i < blocks; ++i, e += BLOCK_ENTRY_SIZE) {
    index.weak[i] = get_u32(e);
    std::memcpy(index.strong[i].data(), e + 4, BLOCK_STRONG_SIZE);
  }
  return index;
}

std::uint64_t max_block_index_size(std::uint64_t length) {
  // The smallest block size gives the most entries: 1 MiB makes 1024 blocks and a limit of 12312
  // bytes. From 4 GiB up the cap decides.
  const std::uint64_t blocks = std::min<std::uint64_t>(block_count_for(length, MIN_BLOCK_SIZE), MAX_BLOCKS);
  return BLOCK_INDEX_HEADER + blocks * BLOCK_ENTRY_SIZE;
}

}  // namespace kest
