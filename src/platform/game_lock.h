// The game lock: the launch helper holds it for as long as the game client it
// started runs, so that a launcher window, the headless update and a second
// launch helper can tell that the game runs and leave its files alone. Each game
// folder has a lock of its own (the name comes from game_lock_name, core/game_lock.h),
// so a game running from one install does not hold up the update of another.
//
// Windows: a named mutex in the session namespace ("Local\" + name), owned by
// the helper's thread that waits for the client. However the holder ends (killed
// included), the system abandons the mutex, which counts as free. A probe owns a
// free mutex for an instant (Windows tells ownership only by waiting on it), so
// taking the lock waits a moment for such an owner to let go before it reports
// the lock as held elsewhere. Another logon session has a namespace of its own
// and does not see this one's lock.
//
// POSIX (the development build): an open file description lock (fcntl
// F_OFD_SETLK, Linux) on "<name>.lock" in $XDG_RUNTIME_DIR, else the temporary
// folder: one folder per user rather than per logon session. The kernel drops
// the lock when the holder's descriptor closes, at any end of the process. A
// probe reads the lock (F_OFD_GETLK) and takes nothing.
//
// The descriptor or handle is not inherited by the processes the holder starts:
// the game client does not hold the lock, the helper that waits for it does.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_handle.h"

namespace kest::platform {

// Windows: the release of an owned mutex and the closing of its handle; POSIX:
// the closing of the descriptor, which drops the lock.
struct GameLockTraits {
  using Value = std::intptr_t;
  static constexpr Value none = -1;
  static void close(Value handle) noexcept;
};

// The held lock. On Windows a mutex belongs to the thread that took it: release
// it (or let it go out of scope) on that thread.
class GameLock {
 public:
  GameLock() = default;
  explicit GameLock(std::intptr_t handle) : handle_(handle) {}

  bool held() const { return handle_.valid(); }
  void release() { handle_.reset(); }

 private:
  UniqueHandle<GameLockTraits> handle_;
};

enum class GameLockOutcome { Taken, HeldElsewhere, Failed };

struct GameLockResult {
  GameLockOutcome outcome = GameLockOutcome::Failed;
  GameLock lock;                 // held only when outcome is Taken
  std::uint32_t error_code = 0;  // the system error when outcome is Failed
};

GameLockResult take_game_lock(const std::string& name);

// Unknown: the system did not answer (the folder of the lock files cannot be
// read, a name taken by another kind of object); the callers go on as if free.
enum class GameLockState { Free, Held, Unknown };

// Whether a holder has the lock now. Nothing is kept, and the answer may be out
// of date at once. On Windows the very thread that holds the lock sees it free
// (a mutex lets its owner in again): probe from another thread or process.
GameLockState probe_game_lock(const std::string& name);

}  // namespace kest::platform
