#include "platform/game_lock.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace kest::platform {

namespace {

// How long taking the lock waits for an owner that is only a probe looking.
constexpr DWORD kProbeOwnershipWaitMs = 500;

std::wstring mutex_name(const std::string& name) { return L"Local\\" + win32::widen(name); }

}  // namespace

void GameLockTraits::close(Value handle) noexcept {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  ReleaseMutex(h);
  CloseHandle(h);
}

GameLockResult take_game_lock(const std::string& name) {
  GameLockResult result;
  // Not inheritable (no security attributes): the client does not get the handle.
  const HANDLE h = CreateMutexW(nullptr, TRUE, mutex_name(name).c_str());
  if (h == nullptr) {
    // A name that exists but may not be opened belongs to a holder.
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      result.outcome = GameLockOutcome::HeldElsewhere;
    } else {
      result.error_code = error;
    }
    return result;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Someone has a handle: a holder, a probe, or a holder that has died
    // (abandoned, which is ours now).
    const DWORD waited = WaitForSingleObject(h, kProbeOwnershipWaitMs);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      CloseHandle(h);
      if (waited == WAIT_TIMEOUT) {
        result.outcome = GameLockOutcome::HeldElsewhere;
      } else {
        result.error_code = GetLastError();
      }
      return result;
    }
  }
  result.outcome = GameLockOutcome::Taken;
  result.lock = GameLock(reinterpret_cast<std::intptr_t>(h));
  return result;
}

GameLockState probe_game_lock(const std::string& name) {
  const HANDLE h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutex_name(name).c_str());
  if (h == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return GameLockState::Free;
    if (error == ERROR_ACCESS_DENIED) return GameLockState::Held;
    return GameLockState::Unknown;
  }
  GameLockState state = GameLockState::Unknown;
  switch (WaitForSingleObject(h, 0)) {
    case WAIT_TIMEOUT:
      state = GameLockState::Held;
      break;
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      // Nobody owned it: let go at once.
      ReleaseMutex(h);
      state = GameLockState::Free;
      break;
    default:
      break;
  }
  CloseHandle(h);
  return state;
}

}  // namespace kest::platform
