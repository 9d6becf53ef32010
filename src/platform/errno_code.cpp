/*
 * Sorts errno values into the launcher's error kinds: both permission errors become AccessDenied,
 * and values not listed become Other.
 */
#include <cerrno>

#include "platform/process.h"

namespace kest::platform {

ErrorCode errno_error_code(int value) {
  switch (value) {
    case EACCES:
    case EPERM:
      return ErrorCode::AccessDenied;
    case ENOENT:
      return ErrorCode::NotFound;
    case ENOSPC:
      return ErrorCode::DiskFull;
    default:
      return ErrorCode::Other;
  }
}

}  // namespace kest::platform
