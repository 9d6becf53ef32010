// The content server's manifest of game client files, and the rules every
// server-supplied relative path passes before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kest {

struct ManifestEntry {
  ManifestEntry() = default;
  ManifestEntry(std::string path_, std::string md5_) : path(std::move(path_)), md5(std::move(md5_)) {}

  std::string path;  // relative to the game folder, "/" separated, as check_manifest_path gives it
  std::string md5;   // the server's digest, lower-cased
  // What the publisher's signed list of files says of the file, when the server
  // has such a list: its exact length and its SHA-256 (64 lower-case hex
  // digits). Nothing and empty otherwise.
  std::optional<std::uint64_t> size;
  std::string sha256;

  bool operator==(const ManifestEntry&) const = default;
};

// Every string-valued member anywhere in the JSON document is one entry (key =
// path, value = MD5); objects and arrays are walked, object members in byte order
// of their keys (the last of duplicate keys counts), arrays in order. Entries are
// in walk order and not de-duplicated; local-only paths are still in the list.
// Errors: "Некорректный manifest: {}" (the JSON reader's text) or the first
// failing key's check_manifest_path error.
Result<std::vector<ManifestEntry>> read_manifest(std::string_view text);

// The path with every "\" replaced by "/", unchanged otherwise.
// Errors (quoting the path as sent): "Недопустимый путь в manifest: {}" for an
// absolute path (drive with root, "//server/share", "//./", "//?/"), a blank path,
// a path naming no file (only "." components) or one holding a NUL character;
// "Опасный путь в manifest: {}" for a drive without root ("C:x"), a leading root,
// a ".." component, or a name Windows would rewrite: one that ends in a dot or a
// space (Windows drops those, so "cfg./keys.cfg" would write "cfg\keys.cfg"), or a
// reserved device name before the first dot (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
// CONIN$, CONOUT$, in any letter case, with or without an extension). The manifest
// is the same for every player, so these are refused on every system.
Result<std::string> check_manifest_path(std::string_view path);

// Whether Windows opens a file of this name (one path component) as a device in
// every folder: CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the superscript
// digits 1, 2 and 3), CONIN$, CONOUT$, in any letter case, whatever follows the
// first dot, with spaces before it or a stream suffix after it.
bool is_reserved_device_name(std::string_view part);

// One key for the paths that name one file where names are resolved as Windows
// does: letter case, "." and empty components, trailing dots and spaces, stream
// suffixes.
std::string windows_file_key(std::string_view path);

// The player's own files that are never downloaded, checked or deleted: "cfg",
// "BepInEx/cache", "BepInEx/config" and what is below them, the BepInEx logs
// "ErrorLog.log" and "LogOutput.log", any file named ".version", and the launch
// helper's copy of the launcher, "kestlauncher.exe" in the game folder itself. Names are
// compared as Windows resolves them: without regard to letter case, without
// trailing dots and spaces, and without a stream suffix ("cfg::$INDEX_ALLOCATION"
// is the folder "cfg").
bool is_local_only(std::string_view path);

// What both the update run and the verification run start from: read_manifest,
// local-only entries removed (order kept), and the error "Manifest пустой или не
// содержит файлов" when nothing is left. Entries whose paths name one file as
// Windows resolves names (any letter case, "." components, a stream suffix) are
// one entry, the first, when their digests agree; when they differ the manifest
// is refused on every system: "Некорректный manifest: {} и {} — это один файл в
// Windows, но хеши у них разные".
Result<std::vector<ManifestEntry>> read_manifest_files(std::string_view text);

}  // namespace kest
