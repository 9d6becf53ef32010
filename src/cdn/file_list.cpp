/*
 * Turns the list of published files into JSON text and back, and copies its sizes and digests into
 * manifest entries. Reading checks the type of each field before using it and returns the first
 * problem as an error, JSON parse exceptions included. Attaching hashes the manifest text and
 * compares the result with the digest in the list before any entry is touched. The functions keep
 * no state between calls.
 */
#include "cdn/file_list.h"

#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "platform/sha256.h"

namespace kest {

namespace {

constexpr int FILE_LIST_FORMAT = 1;

}  // namespace

std::string encode_file_list(const FileList& list) {
  // Starting from object() makes an empty list come out as {} and not null, which read_file_list
  // would refuse.
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, file] : list.files) files[path] = {{"sha256", file.sha256}, {"size", file.size}};
  return nlohmann::json{{"format", FILE_LIST_FORMAT}, {"manifest", list.manifest_sha256}, {"files", files}}.dump(
             2, ' ', false) +
         "\n";
}

Result<FileList> read_file_list(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string("список файлов: ") + e.what());
  }
  if (!doc.is_object()) return fail("список файлов: не объект");
  const auto format = doc.find("format");
  // The type test comes before get, so -1, 1.0 and "1" are all refused and just the integer 1
  // passes.
  if (format == doc.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != FILE_LIST_FORMAT)
    return fail("список файлов: неизвестный формат");
  const auto manifest = doc.find("manifest");
  if (manifest == doc.end() || !manifest->is_string() || !is_lower_hex(manifest->get_ref<const std::string&>(), 64))
    return fail("список файлов: нет SHA-256 manifest");
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return fail("список файлов: нет объекта files");
  FileList list;
  list.manifest_sha256 = manifest->get<std::string>();
  for (const auto& [path, file] : files->items()) {
    // An entry that is not an object gets end() for both lookups, so it is reported as having no
    // size.
    const auto size = file.is_object() ? file.find("size") : file.end();
    const auto sha256 = file.is_object() ? file.find("sha256") : file.end();
    if (size == file.end() || !size->is_number_unsigned())
      return fail("список файлов: нет размера у " + path);
    if (sha256 == file.end() || !sha256->is_string() || !is_lower_hex(sha256->get_ref<const std::string&>(), 64))
      return fail("список файлов: неверный SHA-256 у " + path);
    list.files[path] = ListedFile{size->get<std::uint64_t>(), sha256->get<std::string>()};
  }
  return list;
}

Result<std::string> text_sha256(std::string_view text) {
  auto digest = platform::sha256_of(text.data(), text.size());
  if (!digest) return fail(digest.error());
  return hex_lower(*digest);
}

Status attach_file_list(const FileList& list, std::string_view manifest_text, std::vector<ManifestEntry>& entries) {
  auto digest = text_sha256(manifest_text);
  if (!digest) return fail("список файлов: " + digest.error());
  if (*digest != list.manifest_sha256) return fail("список файлов: он от другого manifest");
  for (const ManifestEntry& entry : entries)
    if (list.files.find(entry.path) == list.files.end()) return fail("список файлов: нет " + entry.path);
  // By now every path has been found, so at() cannot throw, and a refused list leaves all entries
  // as they were.
  for (ManifestEntry& entry : entries) {
    const ListedFile& file = list.files.at(entry.path);
    entry.size = file.size;
    entry.sha256 = file.sha256;
  }
  return {};
}

}  // namespace kest
