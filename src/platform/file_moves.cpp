// The part of putting files in place that is the same on every system: the copy
// through a sibling when a rename cannot reach the destination's volume.
#include "platform/file_moves.h"

#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/shared_read.h"

namespace kest::platform {

namespace {

constexpr std::size_t COPY_BUFFER = 256 * 1024;

// `from` copied into `sibling` (created or truncated) and written through.
Status copy_through(const std::filesystem::path& from, const std::filesystem::path& sibling) {
  auto in = SharedReadFile::open(from);
  if (!in) return in.failure();
  auto out = OutputFile::create(sibling);
  if (!out) return out.failure();
  if (auto copied = out->append_from(*in, COPY_BUFFER); !copied) return copied.failure();
  if (auto synced = out->sync(); !synced) return synced;
  out->close();
  return {};
}

}  // namespace

Status move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename_file(from, to)) return {};
  // Another volume (or a rename refused for another reason, which the copy
  // then meets as well): the final name still appears only by a rename, on
  // the destination's own volume.
  std::filesystem::path sibling = to;
  sibling += SIBLING_SUFFIX;
  if (auto copied = copy_through(from, sibling); !copied) {
    remove_quietly(sibling);
    return copied;
  }
  if (auto renamed = rename_file(sibling, to); !renamed) {
    remove_quietly(sibling);
    return renamed;
  }
  remove_quietly(from);
  return {};
}

}  // namespace kest::platform
