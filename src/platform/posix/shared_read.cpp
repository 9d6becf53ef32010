/*
 * Reads a file through a descriptor that the returned object owns. Failures travel as the errno
 * value turned into a system error, and opens and reads interrupted by a signal are repeated.
 * read() advances the descriptor's position, while read_at() leaves it alone.
 */
#include "platform/shared_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/process.h"

namespace kest::platform {

// POSIX files carry no sharing mode: other processes may always read, write,
// rename and delete a file that is open here.
Result<SharedReadFile> SharedReadFile::open(const std::filesystem::path& file) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from staying open in a program started by exec.
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(static_cast<std::uint32_t>(errno));
  // Files are read once from start to end.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return SharedReadFile(fd);
}

Result<std::size_t> SharedReadFile::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_.get()), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return system_error(static_cast<std::uint32_t>(errno));
  }
}

Result<std::size_t> SharedReadFile::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  // An offset that off_t cannot hold lies past the end of any file, so it reads as zero bytes;
  // casting it could give pread a negative offset.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_.get()), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return system_error(static_cast<std::uint32_t>(errno));
  }
}

Result<std::uint64_t> SharedReadFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_.get()), &st) != 0) return system_error(static_cast<std::uint32_t>(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kest::platform
