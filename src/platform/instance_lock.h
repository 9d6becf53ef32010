// One launcher per logon session. Windows: a named mutex in the session namespace
// ("Local\" + name), created without ownership. POSIX: an advisory lock (flock) on
// "<name>.lock" in $XDG_RUNTIME_DIR, else the temporary folder; the kernel drops it
// when the process dies, as Windows drops the mutex.
#pragma once

#include <cstdint>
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

}  // namespace kest::platform
