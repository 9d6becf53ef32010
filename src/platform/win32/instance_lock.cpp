/*
 * Allows one holder per lock name through a named mutex, and lets a later process bring the
 * running one's window forward. The mutex's existence is the whole signal: nothing here waits on
 * it or takes ownership of it. The later process finds the window by class and title, so the
 * listener and the request functions do nothing here.
 */
#include "platform/instance_lock.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace kest::platform {

LockResult create_instance_lock(const std::string& name) {
  // The "Local\" prefix keeps the name within one logon session, so two signed-in sessions can
  // each hold the lock.
  const std::wstring full = L"Local\\" + win32::widen(name);
  LockResult result;
  HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
  if (h == nullptr) {
    result.outcome = LockOutcome::Failed;
    result.error_code = GetLastError();
    return result;
  }
  // CreateMutexW also returns a valid handle when the mutex was already there; only the last error
  // tells the cases apart, so it is read before any other call.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    result.outcome = LockOutcome::Exists;
    return result;
  }
  result.outcome = LockOutcome::Created;
  result.lock = InstanceLock(reinterpret_cast<std::intptr_t>(h));
  return result;
}

struct BringForwardListener::State {};

// The second process finds the window itself; the running launcher has nothing to do.
BringForwardListener::BringForwardListener(const std::string&) {}
BringForwardListener::~BringForwardListener() = default;
bool BringForwardListener::listening() const { return false; }

bool bring_forward_running_instance(const std::string&, const std::string& class_name,
                                    std::span<const std::string> titles) {
  const std::wstring wide_class = win32::widen(class_name);
  for (const std::string& title : titles) {
    HWND hwnd = FindWindowW(wide_class.c_str(), win32::widen(title).c_str());
    if (hwnd == nullptr) continue;
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    return true;
  }
  return false;
}

bool take_bring_forward_request() { return false; }
void set_bring_forward_waker(void (*)()) {}

}  // namespace kest::platform
