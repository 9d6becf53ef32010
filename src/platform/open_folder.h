// A folder opened once and changed through its handle. Every folder below it
// is opened from the one above by one name at a time, never through a link or
// a mount point, and every change names an entry of an opened folder: a
// program that renames a folder on the way aside and puts a link in its place
// while the launcher works cannot carry a change anywhere else. On POSIX what
// is done through a folder lands in it wherever it has been moved; on Windows
// nobody can rename or delete a folder while it is open here. The elevated
// update run changes the game folder only this way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/links.h"
#include "platform/output_file.h"
#include "platform/shared_read.h"
#include "platform/unique_handle.h"

namespace kest::platform {

// One name in an opened folder as the folder lists it: what the name itself is,
// not followed.
struct FolderEntry {
  std::filesystem::path name;
  PathKind kind = PathKind::File;  // File, Folder or Link
  std::filesystem::file_time_type modified{};  // last write
};

// Every name these calls take is one component: no separator, not "." nor "..".
// A link is what PathKind::Link names: a symbolic link, a junction or another
// name-surrogate reparse point, or (POSIX) a folder that is the root of another
// mount than the folder it is in. A link met where a folder or a file is to be
// opened or changed refuses with ErrorCode::LinkInPath; nothing behind it is
// opened. Other errors carry the system's text and its code (AccessDenied,
// SharingViolation, DiskFull, NotFound, ...).
class OpenFolder {
 public:
  // The folder at `path`, links on the way followed as any path's are (the
  // folder the caller resolved).
  static Result<OpenFolder> open(const std::filesystem::path& path);

  // The folder `name` in this one; with `create`, made first where nothing has
  // that name (with the permissions this folder passes on).
  Result<OpenFolder> open_folder(const std::filesystem::path& name, bool create = false) const;

  // What `name` is here, not followed; Missing when nothing has that name.
  Result<PathKind> kind(const std::filesystem::path& name) const;

  // Every name in the folder but "." and "..", in no particular order.
  Result<std::vector<FolderEntry>> entries() const;

  // The regular file `name`, opened for reading as SharedReadFile::open opens.
  Result<SharedReadFile> open_file(const std::filesystem::path& name) const;

  // A new file `name` for writing, made only where nothing (a link included)
  // has that name. It takes the permissions this folder passes on; while it is
  // open nobody else may open it for writing or delete it (Windows; POSIX has
  // no sharing modes), and rename() can move it through its own handle.
  Result<OutputFile> create_file(const std::filesystem::path& name) const;

  // Renames `name` of this folder to `to_name` in `to`, replacing a file there
  // in the same step, never deleting it first. A read-only file there (which
  // Windows refuses to rename over) is replaced all the same, and keeps its
  // attribute when the rename fails. With `file`, the open file that `name`
  // is (from create_file), Windows renames through that very handle. A link
  // under either name is the link itself, never what it names.
  Status rename(const std::filesystem::path& name, const OpenFolder& to, const std::filesystem::path& to_name,
                const OutputFile* file = nullptr) const;

  // Deletes `name`: a file, a link itself (never what it names) or an empty folder.
  Status remove(const std::filesystem::path& name) const;

  // Clears the read-only attribute of the file or folder `name` (POSIX: adds
  // the owner's write bit) where it is set; a link is refused, not changed.
  Status make_writable(const std::filesystem::path& name) const;

 private:
  explicit OpenFolder(FileHandle handle) : handle_(std::move(handle)) {}
  // Refuses a name that is not exactly one component.
  static Status check_name(const std::filesystem::path& name);

  FileHandle handle_;
  // POSIX: which mount the folder lies on, to tell a mount point below it.
  std::uint64_t mount_ = 0;
};

}  // namespace kest::platform
