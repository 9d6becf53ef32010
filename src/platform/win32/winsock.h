// Winsock is started once, by the first socket call of any thread, and stays up
// for the life of the process.
#pragma once

namespace kest::platform::win32 {

// True when Winsock 2.2 is up.
bool winsock_ready();

}  // namespace kest::platform::win32
