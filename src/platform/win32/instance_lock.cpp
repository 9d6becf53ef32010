#include "platform/instance_lock.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace kest::platform {

LockResult create_instance_lock(const std::string& name) {
  const std::wstring full = L"Local\\" + win32::widen(name);
  LockResult result;
  HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
  if (h == nullptr) {
    result.outcome = LockOutcome::Failed;
    result.error_code = GetLastError();
    return result;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    result.outcome = LockOutcome::Exists;
    return result;
  }
  result.outcome = LockOutcome::Created;
  result.lock = InstanceLock(reinterpret_cast<std::intptr_t>(h));
  return result;
}

}  // namespace kest::platform
