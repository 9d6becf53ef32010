/*
 * Turns what the system knows of a regular file into a stamp of size, times and identity, by path
 * or by open file, through one shared conversion.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/process.h"

namespace kest::platform {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  // 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

Result<FileStamp> stamp_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = nanoseconds(st.st_mtim);
  stamp.changed_ns = nanoseconds(st.st_ctim);
  stamp.volume = static_cast<std::uint64_t>(st.st_dev);
  // Inode numbers repeat across file systems, so this identifies a file only together with volume.
  stamp.file_id = static_cast<std::uint64_t>(st.st_ino);
  return stamp;
}

}  // namespace

Result<FileStamp> file_stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return system_error(static_cast<std::uint32_t>(errno));
  return stamp_of(st);
}

// Asks the open descriptor, so the stamp stays that of the file being read even after its path was
// replaced.
Result<FileStamp> file_stamp(const SharedReadFile& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.native_handle()), &st) != 0)
    return system_error(static_cast<std::uint32_t>(errno));
  return stamp_of(st);
}

}  // namespace kest::platform
