// Folders opened by handle and the names below them opened relative to that
// handle (NtCreateFile with a root directory), each with FILE_OPEN_REPARSE_POINT
// so that a link is opened as itself and refused by its reparse tag. Relative
// names have no MAX_PATH limit.
#include "platform/open_folder.h"

#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/process.h"
#include "platform/win32/long_path.h"

namespace kest::platform {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// An opened folder is held without delete sharing: nobody can rename or delete
// it while it is open. (Wine carries out a deletion or a rename through a handle
// by the path the handle was opened under: a folder renamed aside meanwhile
// would mislead it.)
constexpr ULONG kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The attributes FileBasicInfo may set on a file or folder.
constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

HANDLE h_of(const FileHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

Error nt_failure(NTSTATUS status) { return system_error(RtlNtStatusToDosError(status)); }

Error link_failure() { return fail("ссылка или точка монтирования", ErrorCode::LinkInPath); }

struct Opened {
  NTSTATUS status = 0;
  FileHandle handle;
  bool ok() const { return status >= 0; }
};

// `name` (one component; empty: the folder itself) relative to the folder
// `parent`, the name itself opened when it is a reparse point.
Opened open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  // No security descriptor: what is made takes what its folder passes on.
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  Opened opened;
  opened.status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                               disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                               nullptr, 0);
  if (opened.ok()) opened.handle.reset(reinterpret_cast<std::intptr_t>(h));
  return opened;
}

bool is_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

// What an open handle is. Where the system gives no reparse tag, any reparse
// point counts as a link.
Result<PathKind> kind_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return system_error(GetLastError());
    info.FileAttributes = basic.FileAttributes;
    info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
  }
  if (is_link(info.FileAttributes, info.ReparseTag)) return PathKind::Link;
  return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
}

// Opens `name` and refuses it when it is a link.
Result<FileHandle> open_no_link(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share,
                                ULONG disposition, ULONG options) {
  Opened opened = open_relative(parent, name, access | FILE_READ_ATTRIBUTES, share, disposition, options);
  if (!opened.ok()) return nt_failure(opened.status);
  auto kind = kind_of(h_of(opened.handle));
  if (!kind) return kind.failure();
  if (*kind == PathKind::Link) return link_failure();
  return std::move(opened.handle);
}

Status set_attributes(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0: left as they are
  attributes &= kSettable;
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return system_error(GetLastError());
  return {};
}

std::filesystem::file_time_type file_time(LARGE_INTEGER filetime) {
  // 100-nanosecond ticks since 1601-01-01 UTC.
  constexpr long long kUnixEpoch = 116444736000000000LL;
  const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::nanoseconds((filetime.QuadPart - kUnixEpoch) * 100)};
  return std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
      std::chrono::file_clock::from_sys(at));
}

// The file of handle `h` renamed to `to_name` in the folder `to`, replacing a
// file there. Asked of the system directly: SetFileInformationByHandle reads
// the name as a path of the current folder under Wine, whatever the root.
Status rename_handle(HANDLE h, HANDLE to, const std::wstring& to_name) {
  const std::size_t bytes = to_name.size() * sizeof(wchar_t);
  std::string buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + bytes + sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = to;
  info->FileNameLength = static_cast<ULONG>(bytes);
  to_name.copy(info->FileName, to_name.size());
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetInformationFile(h, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  if (status < 0) return nt_failure(status);
  return {};
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
  FileHandle h(reinterpret_cast<std::intptr_t>(CreateFileW(win32::long_form(path).c_str(),
                                                          FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                                          kShareHeld, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                          nullptr)));
  if (!h.valid()) return system_error(GetLastError());
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h_of(h), FileBasicInfo, &basic, sizeof basic)) return system_error(GetLastError());
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return system_error(ERROR_DIRECTORY);
  return OpenFolder(std::move(h));
}

Result<OpenFolder> OpenFolder::open_folder(const std::filesystem::path& name, bool create) const {
  if (auto st = check_name(name); !st) return st.failure();
  auto h = open_no_link(h_of(handle_), name.native(), FILE_LIST_DIRECTORY, kShareHeld,
                        create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!h) {
    // A link to a file where a folder should be is a link all the same.
    if (auto what = kind(name); what && *what == PathKind::Link) return link_failure();
    return h.failure();
  }
  return OpenFolder(std::move(*h));
}

Result<PathKind> OpenFolder::kind(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st.failure();
  Opened opened = open_relative(h_of(handle_), name.native(), FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (!opened.ok()) {
    const ULONG error = RtlNtStatusToDosError(opened.status);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return system_error(error);
  }
  return kind_of(h_of(opened.handle));
}

Result<std::vector<FolderEntry>> OpenFolder::entries() const {
  // A handle of its own: the listing's position is not this one's.
  Opened own = open_relative(h_of(handle_), std::wstring(), FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN,
                             FILE_DIRECTORY_FILE);
  if (!own.ok()) return nt_failure(own.status);
  std::vector<FolderEntry> entries;
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // aligned as the records need
  FILE_INFO_BY_HANDLE_CLASS which = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h_of(own.handle), which, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      return system_error(error);
    }
    which = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        PathKind kind = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
        // A reparse point is asked itself; where that fails, the tag the
        // listing gives in EaSize decides.
        if (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          auto asked = this->kind(name);
          if (!asked) kind = is_link(info->FileAttributes, info->EaSize) ? PathKind::Link : kind;
          else kind = *asked;
        }
        // A name gone since it was listed is left out.
        if (kind != PathKind::Missing)
          entries.push_back(FolderEntry{std::filesystem::path(name), kind, file_time(info->LastWriteTime)});
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
  return entries;
}

Result<SharedReadFile> OpenFolder::open_file(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st.failure();
  auto h = open_no_link(h_of(handle_), name.native(), GENERIC_READ, kShareAll, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
  if (!h) return h.failure();
  return SharedReadFile(h->release());
}

Result<OutputFile> OpenFolder::create_file(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st.failure();
  // DELETE: the file is renamed into place through this handle.
  Opened opened = open_relative(h_of(handle_), name.native(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  if (!opened.ok()) return nt_failure(opened.status);
  return OutputFile(opened.handle.release());
}

Status OpenFolder::rename(const std::filesystem::path& name, const OpenFolder& to, const std::filesystem::path& to_name,
                          const OutputFile* file) const {
  if (auto st = check_name(name); !st) return st;
  if (auto st = check_name(to_name); !st) return st;
  Opened own;
  HANDLE h = nullptr;
  if (file) {
    h = reinterpret_cast<HANDLE>(file->handle_.get());
  } else {
    own = open_relative(h_of(handle_), name.native(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
    if (!own.ok()) return nt_failure(own.status);
    h = h_of(own.handle);
  }
  auto renamed = rename_handle(h, h_of(to.handle_), to_name.native());
  if (renamed || renamed.code() != ErrorCode::AccessDenied) return renamed;
  // Windows refuses to replace a read-only file. The new file takes its place
  // all the same (without the attribute); the old one keeps it if that fails.
  const auto target_attributes = [&](DWORD& attributes) -> Status {
    Opened target = open_relative(h_of(to.handle_), to_name.native(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!target.ok()) return nt_failure(target.status);
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h_of(target.handle), FileAttributeTagInfo, &info, sizeof info))
      return system_error(GetLastError());
    if (is_link(info.FileAttributes, info.ReparseTag) || !(info.FileAttributes & FILE_ATTRIBUTE_READONLY))
      return fail("not read-only");
    attributes = info.FileAttributes;
    // Closed before the rename: an open handle would keep the file from being replaced.
    return set_attributes(h_of(target.handle), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  };
  DWORD attributes = 0;
  if (!target_attributes(attributes)) return renamed;
  auto again = rename_handle(h, h_of(to.handle_), to_name.native());
  if (!again) {
    Opened target = open_relative(h_of(to.handle_), to_name.native(), FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE);
    if (target.ok()) (void)set_attributes(h_of(target.handle), attributes);
  }
  return again;
}

Status OpenFolder::remove(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st;
  Opened opened = open_relative(h_of(handle_), name.native(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (!opened.ok()) return nt_failure(opened.status);
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h_of(opened.handle), FileDispositionInfo, &disposition, sizeof disposition))
    return system_error(GetLastError());
  return {};
}

Status OpenFolder::make_writable(const std::filesystem::path& name) const {
  if (auto st = check_name(name); !st) return st;
  auto h = open_no_link(h_of(handle_), name.native(), FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (!h) return h.failure();
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h_of(*h), FileBasicInfo, &basic, sizeof basic)) return system_error(GetLastError());
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) return {};
  return set_attributes(h_of(*h), basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

}  // namespace kest::platform
