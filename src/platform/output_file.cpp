/*
 * Copies what is left of a source in buffer-sized rounds, adding to the count the caller passes
 * in.
 */
#include "platform/output_file.h"

#include <memory>

namespace kest::platform {

Result<std::uint64_t> OutputFile::append_through_buffer(SharedReadFile& source, std::size_t buffer_size,
                                                         std::uint64_t copied) {
  // A zero-byte read would pass for the end of the source and drop the rest.
  if (buffer_size == 0) buffer_size = 1;
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  for (;;) {
    auto n = source.read(buffer.get(), buffer_size);
    if (!n) return n.failure();
    if (n.value() == 0) return copied;
    if (auto st = write_all(buffer.get(), n.value()); !st) return st.failure();
    copied += n.value();
  }
}

}  // namespace kest::platform
