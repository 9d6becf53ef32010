// Links seen as links: what a path names without following it (as an opened
// folder tells its names apart too, platform/open_folder.h), and the real path
// a folder resolves to. The elevated update run uses these so that nothing
// it deletes, unlocks or writes lies behind a link that an unelevated program
// planted inside the game folder.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace kest::platform {

enum class PathKind {
  Missing,
  File,    // a regular file, or anything else that is neither a folder nor a link
  Folder,
  // A symbolic link or, on Windows, a junction, a volume mount point or another
  // name-surrogate reparse point; on POSIX also a folder on another file system
  // than its parent folder (a mount point).
  Link,
};

// What `path` names, its last component not followed. The error is the
// system's, for a path that exists but cannot be looked at.
Result<PathKind> path_kind(const std::filesystem::path& path);

// The path with every link in it resolved, as the system opens it (POSIX
// realpath, Windows the final path of an opened handle); an error when it does
// not exist.
Result<std::filesystem::path> final_path(const std::filesystem::path& path);

}  // namespace kest::platform
