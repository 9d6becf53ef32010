/*
 * Writes a file through one owned descriptor, either from memory or by copying from another open
 * file. Opening either empties the file or seeks to its end, and every later write continues at
 * the descriptor's own position, so the order of calls is the order of the bytes. A failed system
 * call comes back as the error for its errno.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace kest::platform {

Result<OutputFile> OutputFile::create(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error(static_cast<std::uint32_t>(errno));
  return OutputFile(fd);
}

// Without O_CREAT, a missing file is an error.
Result<OutputFile> OutputFile::open_end(const std::filesystem::path& file) {
  // Not O_APPEND: copy_file_range refuses such a target.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return system_error(static_cast<std::uint32_t>(errno));
  if (::lseek(fd, 0, SEEK_END) < 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return system_error(static_cast<std::uint32_t>(error));
  }
  return OutputFile(fd);
}

Status OutputFile::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_.get()), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(static_cast<std::uint32_t>(errno));
    }
    // No progress with bytes still left would otherwise loop forever.
    if (n == 0) return system_error(static_cast<std::uint32_t>(EIO));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::uint64_t> OutputFile::append_from(SharedReadFile& source, std::size_t buffer_size) {
  std::uint64_t copied = 0;
#ifdef __linux__
  // In-kernel copy; falls back to the buffer where the file systems cannot.
  const int in = static_cast<int>(source.native_handle());
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' positions, so each round, and
    // the buffered fallback, resumes where the last copy stopped. A round asks for at most 1 GiB.
    const ssize_t n = ::copy_file_range(in, nullptr, static_cast<int>(handle_.get()), nullptr, 1u << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return copied;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return system_error(static_cast<std::uint32_t>(errno));
  }
#endif
  return append_through_buffer(source, buffer_size, copied);
}

// Writes are unbuffered here; nothing waits in user space.
void OutputFile::flush() {}

Status OutputFile::sync() {
  if (::fsync(static_cast<int>(handle_.get())) != 0) return system_error(static_cast<std::uint32_t>(errno));
  return {};
}

}  // namespace kest::platform
