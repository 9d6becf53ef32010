// Moving and copying whole files the way the launcher replaces its own executable:
// a rename that never turns into a copy across volumes, and a copy over a file.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace kest::platform {

// Renames `from` to `to` on the same volume, replacing a file at `to`. Fails
// (instead of copying) when the two lie on different volumes. The error is the
// system's text.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the finished file `from` in place as `to`, replacing a file there, so
// that the name `to` only ever holds the old or the complete new content: on one
// volume with rename_file; across volumes `from` is copied into a sibling of `to`
// (SIBLING_SUFFIX appended to its name), written through to the disk and renamed
// over `to`. A kill during the copy leaves that sibling, never a part under the
// final name; the next move to `to` reuses and replaces it. `from` is deleted
// once `to` holds the content. The error is the system's text of the copy or of
// the last rename; on failure the sibling is gone and `from` is left as it was.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to);
inline constexpr const char* SIBLING_SUFFIX = ".kestmove";

// Copies the file `from` to `to`, creating or overwriting `to`. The error is the
// system's text (for example when `to` is a running executable).
Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether two existing paths (files or folders) lie on the same volume, so that
// a rename between them is possible. Windows compares the volume mount points of
// the two paths; POSIX compares the file systems' device numbers. When either
// cannot be asked, the answer is true: nothing is known to differ.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kest::platform
