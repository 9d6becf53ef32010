#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/file_moves.h"
#include "platform/process.h"

namespace kest::platform {

namespace {

Error errno_error(int err) { return system_error(static_cast<std::uint32_t>(err)); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Both categories carry errno values here.
ErrorCode error_code_of(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return ErrorCode::Other;
  return system_error_code(static_cast<std::uint32_t>(ec.value()));
}

Result<std::string> read_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error(errno);
  bool ok = write_all(fd, bytes);
  int err = errno;
  ::close(fd);
  if (!ok) return errno_error(err);
  return {};
}

Status write_file_replacing(const std::filesystem::path& file, std::string_view bytes) {
  std::random_device rd;
  std::filesystem::path tmp = file;
  tmp += ".tmp" + std::to_string(rd() % 1000000);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error(errno);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errno_error(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_error(err);
  }
  // The sibling lies on the target's volume: a rename, never a copy.
  if (auto renamed = rename_file(tmp, file); !renamed) {
    ::unlink(tmp.c_str());
    return renamed;
  }
  return {};
}

Status probe_file_creation(const std::filesystem::path& file) {
  int fd = -1;
#ifdef O_TMPFILE
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    // A leftover of the same name (an older version, a crash) goes as it did
    // when the name itself was created and removed; the answer stands either way.
    ::unlink(file.c_str());
    return {};
  }
  // The file system has no unnamed files: use the name. Any other error is the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno_error(errno);
#endif
  fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  ::unlink(file.c_str());  // the file could be created: that is the answer
  ::close(fd);
  return {};
}

Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder, std::size_t most) {
  std::vector<std::filesystem::path> held;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end && held.size() < most; it.increment(ec))
    held.push_back(folder / it->path().filename());
  if (ec) return file_error(ec);
  return held;
}

}  // namespace kest::platform
