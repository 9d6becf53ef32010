// One launcher per logon session. Windows: a named mutex in the session namespace
// ("Local\" + name), created without ownership. POSIX: an advisory lock (flock) on
// "<name>.lock" in $XDG_RUNTIME_DIR, else the temporary folder; the kernel drops it
// when the process dies, as Windows drops the mutex.
#pragma once

#include <cstdint>
#include <string>

namespace kest::platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
  InstanceLock(InstanceLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { close(); }

  bool held() const { return handle_ != kNone; }
  void close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

enum class LockOutcome { Created, Exists, Failed };

struct LockResult {
  LockOutcome outcome = LockOutcome::Failed;
  InstanceLock lock;             // held only when outcome is Created
  std::uint32_t error_code = 0;  // the system error when outcome is Failed
};

LockResult create_instance_lock(const std::string& name);

}  // namespace kest::platform
