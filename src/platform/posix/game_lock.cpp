/*
 * Lets one holder at a time own a name, through a write lock on a file in the lock folder. Taking
 * creates the file if needed and hands its descriptor to the result; probing only asks about the
 * same range. The file stays behind after use, so the lock counts, not the file's existence.
 */
#include "platform/game_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/lock_folder.h"

namespace kest::platform {

namespace {

std::string lock_file(const std::string& name) { return (posix::lock_folder() / (name + ".lock")).string(); }

// The whole file, exclusively.
struct flock whole_file() {
  // Zeroing also clears l_pid, which the F_OFD commands require to be 0.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  return range;
}

}  // namespace

void GameLockTraits::close(Value handle) noexcept { ::close(static_cast<int>(handle)); }

GameLockResult take_game_lock(const std::string& name) {
  GameLockResult result;
  // O_CLOEXEC: the game client the holder starts does not inherit the lock.
  const int fd = ::open(lock_file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.error_code = static_cast<std::uint32_t>(errno);
    return result;
  }
  struct flock range = whole_file();
  // Does not wait. The lock belongs to this open file description, so a second open conflicts even
  // within one process.
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) {
    result.outcome = GameLockOutcome::Taken;
    result.lock = GameLock(fd);
    return result;
  }
  // Saved first, as close may change errno.
  const int err = errno;
  ::close(fd);
  if (err == EAGAIN || err == EACCES) {
    result.outcome = GameLockOutcome::HeldElsewhere;
  } else {
    result.error_code = static_cast<std::uint32_t>(err);
  }
  return result;
}

GameLockState probe_game_lock(const std::string& name) {
  const int fd = ::open(lock_file(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? GameLockState::Free : GameLockState::Unknown;
  struct flock range = whole_file();
  const bool read = ::fcntl(fd, F_OFD_GETLK, &range) == 0;
  ::close(fd);
  if (!read) return GameLockState::Unknown;
  // F_GETLK-style calls overwrite l_type with F_UNLCK when nothing conflicts.
  return range.l_type == F_UNLCK ? GameLockState::Free : GameLockState::Held;
}

}  // namespace kest::platform
