/*
 * Moves and copies files and compares their volumes through the system, turning its error codes
 * into the module's own errors.
 */
#include "platform/file_moves.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files.h"
#include "platform/process.h"

namespace kest::platform {

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename(2) replaces `to` atomically and gives EXDEV across file systems.
  if (std::rename(from.c_str(), to.c_str()) != 0) return system_error(static_cast<std::uint32_t>(errno));
  return {};
}

Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec) || ec) {
    // A false result with a clear ec would otherwise be reported as error 0, which reads as
    // success.
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return file_error(ec);
  }
  return {};
}

// Gives true when either path cannot be examined, such as a target not yet created, so only false
// is a firm answer.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev;
}

}  // namespace kest::platform
