/*
 * Closes file handles with CloseHandle and sockets with closesocket, since a socket must not go to
 * CloseHandle.
 */
#include "platform/unique_handle.h"

#include <winsock2.h>
#include <windows.h>

namespace kest::platform {

void FileHandleTraits::close(Value handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }
void SocketHandleTraits::close(Value handle) noexcept { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace kest::platform
