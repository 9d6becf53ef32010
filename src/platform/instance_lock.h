// One launcher per logon session. Windows: a named mutex in the session namespace
// ("Local\" + name), created without ownership. POSIX: an advisory lock (flock) on
// "<name>.lock" in $XDG_RUNTIME_DIR, else the temporary folder; the kernel drops it
// when the process dies, as Windows drops the mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/unique_handle.h"

namespace kest::platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}

  bool held() const { return handle_.valid(); }
  // Closing the descriptor (POSIX) drops the flock with it.
  void close() { handle_.reset(); }

 private:
  FileHandle handle_;
};

enum class LockOutcome { Created, Exists, Failed };

struct LockResult {
  LockOutcome outcome = LockOutcome::Failed;
  InstanceLock lock;             // held only when outcome is Created
  std::uint32_t error_code = 0;  // the system error when outcome is Failed
};

LockResult create_instance_lock(const std::string& name);

// ---- a second start brings the running launcher's window forward ----------------
// Windows: the second process finds the window by its class and title
// (FindWindowW), restores it when it is minimised and makes it the foreground
// window; the system lets the process the player just started do that.
// POSIX: no window of another process can be raised from outside without a window
// manager's help, so the launcher that holds the lock listens on a Unix socket
// beside its lock file ("<name>.sock"); the second process connects, and the
// running window shell raises and focuses its own window when it sees the request.

// In the launcher that holds the lock named `name`, for as long as it lives
// (POSIX: the listening socket and its thread; Windows: nothing to do).
class BringForwardListener {
 public:
  explicit BringForwardListener(const std::string& name);
  ~BringForwardListener();
  BringForwardListener(const BringForwardListener&) = delete;
  BringForwardListener& operator=(const BringForwardListener&) = delete;
  bool listening() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// In the second process: asks the launcher holding the lock `lock_name` to show
// its window, found by `class_name` and the first of `titles` that exists.
// True when the request reached a window (Windows) or the running launcher (POSIX).
bool bring_forward_running_instance(const std::string& lock_name, const std::string& class_name,
                                    std::span<const std::string> titles);

// In the running launcher's window shell, every frame: true when a request arrived
// since the last call.
bool take_bring_forward_request();

// The window shell's wake-up for the frame loop while it waits for events, called
// from the listener's thread when a request arrives; nullptr while no loop runs.
void set_bring_forward_waker(void (*wake)());

}  // namespace kest::platform
