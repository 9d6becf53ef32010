/*
 * Runs WSAStartup in a static initialiser, so a failure is remembered, not retried.
 */
#include "platform/win32/winsock.h"

#include <winsock2.h>

namespace kest::platform::win32 {

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace kest::platform::win32
