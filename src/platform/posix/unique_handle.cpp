#include "platform/unique_handle.h"

#include <unistd.h>

namespace kest::platform {

// A close interrupted by a signal has still released the descriptor on Linux:
// it is never repeated.
void FileHandleTraits::close(Value handle) noexcept { ::close(static_cast<int>(handle)); }
void SocketHandleTraits::close(Value handle) noexcept { ::close(static_cast<int>(handle)); }

}  // namespace kest::platform
