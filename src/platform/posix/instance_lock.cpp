#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/process.h"

namespace kest::platform {

LockResult create_instance_lock(const std::string& name) {
  std::filesystem::path dir;
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    dir = *runtime;
  } else {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  const std::string file = (dir / (name + ".lock")).string();

  LockResult result;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.outcome = LockOutcome::Failed;
    result.error_code = static_cast<std::uint32_t>(errno);
    return result;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    result.outcome = LockOutcome::Created;
    result.lock = InstanceLock(fd);
    return result;
  }
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    result.outcome = LockOutcome::Exists;
  } else {
    result.outcome = LockOutcome::Failed;
    result.error_code = static_cast<std::uint32_t>(err);
  }
  return result;
}

}  // namespace kest::platform
