// The publisher's list of every published file with its exact length and
// SHA-256 ("files.json" in the content root, served at /api/files beside the
// manifest):
//
//   {"format": 1,
//    "manifest": "<SHA-256 of the manifest's text, 64 lower-case hex digits>",
//    "files": {"RustClient.exe": {"size": 651264, "sha256": "<64 hex>"}, ...}}
//
// The manifest names each file by its MD5 alone, which anyone can match with a
// second file of other content; the list binds every file to a strong digest,
// and to the one manifest it was published with. With publisher keys it is
// signed and rollback-checked like the manifest. The manifest keeps its format
// for older launchers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/manifest.h"

namespace kest {

// The document's name in the content root (and in a signature's trusted comment).
inline constexpr std::string_view FILE_LIST_DOCUMENT = "files.json";

struct ListedFile {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const ListedFile&) const = default;
};

struct FileList {
  std::string manifest_sha256;             // of the manifest text it was published with
  std::map<std::string, ListedFile> files;  // manifest path → length and digest
};

// "{...}\n" as kest-publish writes it.
std::string encode_file_list(const FileList& list);
// Errors start with "список файлов: ".
Result<FileList> read_file_list(std::string_view text);

// The lower-case hex SHA-256 of a text (the manifest as served).
Result<std::string> text_sha256(std::string_view text);

// Fills every entry's size and SHA-256 from the list. The list must have been
// published with this manifest text, and must name every entry. Errors:
// "список файлов: он от другого manifest", "список файлов: нет {path}".
Status attach_file_list(const FileList& list, std::string_view manifest_text, std::vector<ManifestEntry>& entries);

}  // namespace kest
