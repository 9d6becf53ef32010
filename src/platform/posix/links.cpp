#include "platform/links.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/process.h"

namespace kest::platform {

Result<PathKind> path_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
    return system_error(static_cast<std::uint32_t>(errno));
  }
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  if (!S_ISDIR(st.st_mode)) return PathKind::File;
  // A folder on another file system than its parent is a mount point: a way out
  // of the folder it sits in, as a link is.
  const std::filesystem::path parent = path.parent_path();
  struct stat up {};
  if (!parent.empty() && parent != path && ::stat(parent.c_str(), &up) == 0 && up.st_dev != st.st_dev)
    return PathKind::Link;
  return PathKind::Folder;
}

Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return system_error(static_cast<std::uint32_t>(errno));
  return std::filesystem::path(resolved.get());
}

}  // namespace kest::platform
