#include "platform/open_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "platform/process.h"

namespace kest::platform {

namespace {

Error errno_failure(int error) { return system_error(static_cast<std::uint32_t>(error)); }

Error link_failure() { return fail("ссылка или точка монтирования", ErrorCode::LinkInPath); }

int fd_of(const FileHandle& handle) { return static_cast<int>(handle.get()); }

// What a stat call tells of one name: its type, its last write and the mount
// it lies on.
struct Looked {
  mode_t mode = 0;
  std::filesystem::file_time_type modified{};
  std::uint64_t mount = 0;
};

std::filesystem::file_time_type file_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(seconds) +
                                                           std::chrono::nanoseconds(nanoseconds)};
  return std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
      std::chrono::file_clock::from_sys(at));
}

// `name` in the folder `dir` (AT_EMPTY_PATH with "": `dir` itself), not
// followed. The mount is the kernel's mount id where it tells one (a bind
// mount of a folder of the same file system included), else the file
// system's device.
int look(int dir, const char* name, int flags, Looked& out) {
#ifdef __linux__
  struct statx sx {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_MTIME | STATX_MNT_ID, &sx) != 0) return errno;
  out.mode = sx.stx_mode;
  out.modified = file_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  out.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : makedev(sx.stx_dev_major, sx.stx_dev_minor);
#else
  struct stat st {};
  if (::fstatat(dir, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  out.mode = st.st_mode;
  out.modified = file_time(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  out.mount = static_cast<std::uint64_t>(st.st_dev);
#endif
  return 0;
}

PathKind kind_of(const Looked& looked, std::uint64_t folder_mount) {
  if (S_ISLNK(looked.mode)) return PathKind::Link;
  if (!S_ISDIR(looked.mode)) return PathKind::File;
  return looked.mount == folder_mount ? PathKind::Folder : PathKind::Link;
}

// Why opening `name` of `dir` without following it failed: a link, or the
// system's error.
Error open_failure(int dir, const char* name, int error) {
  Looked looked;
  if ((error == ELOOP || error == ENOTDIR) && look(dir, name, 0, looked) == 0 && S_ISLNK(looked.mode))
    return link_failure();
  return errno_failure(error);
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(errno);
  Looked looked;
  if (const int error = look(fd_of(fd), "", AT_EMPTY_PATH, looked)) return errno_failure(error);
  OpenFolder folder(std::move(fd));
  folder.mount_ = looked.mount;
  return folder;
}

Result<OpenFolder> OpenFolder::open_folder(const std::filesystem::path& name, bool create) const {
  if (auto st = check_name(name); !st) return st.failure();
  const int dir = fd_of(handle_);
  // The folder takes the mode std::filesystem gives a new folder: all, less the umask.
  if (create && ::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return errno_failure(errno);
  FileHandle fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return open_failure(dir, name.c_str(), errno);
  Looked looked;
  if (const int error = look(fd_of(fd), "", AT_EMPTY_PATH, looked)) return errno_failure(error);
  if (looked.mount != mount_) return link_failure();
  OpenFolder folder(std::move(fd));
  folder.mount_ = looked.mount;
  return folder;
}

Result<PathKind> OpenFolder::kind(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st.failure();
  Looked looked;
  if (const int error = look(fd_of(handle_), name.c_str(), 0, looked)) {
    if (error == ENOENT) return PathKind::Missing;
    return errno_failure(error);
  }
  return kind_of(looked, mount_);
}

Result<std::vector<FolderEntry>> OpenFolder::entries() const {
  // A descriptor of its own: the listing's position is not this one's.
  const int own = ::openat(fd_of(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno_failure(errno);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(own));
  if (!dir) {
    const int error = errno;
    ::close(own);
    return errno_failure(error);
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return errno_failure(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Looked looked;
    if (const int error = look(fd_of(handle_), entry->d_name, 0, looked)) {
      if (error == ENOENT) continue;  // gone since it was listed
      return errno_failure(error);
    }
    entries.push_back(FolderEntry{std::filesystem::path(std::string(name)), kind_of(looked, mount_), looked.modified});
  }
  return entries;
}

Result<SharedReadFile> OpenFolder::open_file(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st.failure();
  const int dir = fd_of(handle_);
  // Not blocking on a named pipe planted under the name; a regular file reads as ever.
  FileHandle fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return open_failure(dir, name.c_str(), errno);
  struct stat st {};
  if (::fstat(fd_of(fd), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int flags = ::fcntl(fd_of(fd), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_of(fd), F_SETFL, flags & ~O_NONBLOCK);
  (void)::posix_fadvise(fd_of(fd), 0, 0, POSIX_FADV_SEQUENTIAL);
  return SharedReadFile(fd.release());
}

Result<OutputFile> OpenFolder::create_file(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st.failure();
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno_failure(errno);
  return OutputFile(fd);
}

Status OpenFolder::rename(const std::filesystem::path& name, const OpenFolder& to, const std::filesystem::path& to_name,
                          const OutputFile*) const {
  if (auto st = check_name(name); !st) return st;
  if (auto st = check_name(to_name); !st) return st;
  // renameat(2) replaces `to_name` in one step and looks at neither name's target.
  if (::renameat(fd_of(handle_), name.c_str(), fd_of(to.handle_), to_name.c_str()) != 0) return errno_failure(errno);
  return {};
}

Status OpenFolder::remove(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st;
  const int dir = fd_of(handle_);
  if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
  const int error = errno;
  // A folder (Linux says EISDIR, POSIX allows EPERM).
  if (error != EISDIR && error != EPERM) return errno_failure(error);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return {};
  return errno_failure(errno == ENOTDIR ? error : errno);
}

Status OpenFolder::make_writable(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st;
  const int dir = fd_of(handle_);
  FileHandle fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error != EACCES) return open_failure(dir, name.c_str(), error);
    // Not readable by this user: the mode is changed by name, still without
    // following a link (which refuses the change).
    Looked looked;
    if (const int looked_error = look(dir, name.c_str(), 0, looked)) return errno_failure(looked_error);
    if (kind_of(looked, mount_) == PathKind::Link) return link_failure();
    if (looked.mode & S_IWUSR) return {};
    if (::fchmodat(dir, name.c_str(), (looked.mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
      return errno_failure(errno);
    return {};
  }
  Looked looked;
  if (const int error = look(fd_of(fd), "", AT_EMPTY_PATH, looked)) return errno_failure(error);
  if (kind_of(looked, mount_) == PathKind::Link) return link_failure();
  if (looked.mode & S_IWUSR) return {};
  if (::fchmod(fd_of(fd), (looked.mode & 07777) | S_IWUSR) != 0) return errno_failure(errno);
  return {};
}

}  // namespace kest::platform
