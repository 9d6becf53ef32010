// Hashes every file named on the command line (or, with "-0 LIST", every
// NUL-separated path in the file LIST) with md5_file and prints "digest  path"
// lines as md5sum does. Exit status 1 when any file could not be hashed.
//
// With "--plan FOLDER SUMS", reads md5sum's output SUMS ("digest  path" lines,
// paths relative to FOLDER) as a manifest and makes the update plan from it the
// way an update run does (every file hashed, several at once); prints how many
// files the plan holds, and exits with status 1 unless it is none.
#include <cstdio>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/md5.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

int plan(const std::string& folder, const std::string& sums) {
  auto text = kest::platform::read_file(kest::u8path(sums));
  if (!text) {
    std::fprintf(stderr, "md5_hash_files: %s: %s\n", sums.c_str(), text.error().c_str());
    return 2;
  }
  std::vector<kest::ManifestEntry> entries;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    if (line.size() > 34) entries.push_back({line.substr(34), line.substr(0, 32)});
    start = end + 1;
  }
  const auto needed = kest::entries_needing_update(kest::u8path(folder), entries);
  std::printf("%zu of %zu files need an update (%u threads)\n", needed.size(), entries.size(),
              kest::hashing_threads());
  for (const auto& e : needed) std::fprintf(stderr, "md5_hash_files: differs: %s\n", e.path.c_str());
  return needed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kest::platform::command_line_args(argc, argv);
  if (args.size() == 4 && args[1] == "--plan") return plan(args[2], args[3]);
  std::vector<std::string> files;
  if (args.size() == 3 && args[1] == "-0") {
    auto list = kest::platform::read_file(kest::u8path(args[2]));
    if (!list) {
      std::fprintf(stderr, "md5_hash_files: %s: %s\n", args[2].c_str(), list.error().c_str());
      return 2;
    }
    std::size_t start = 0;
    while (start < list->size()) {
      std::size_t end = list->find('\0', start);
      if (end == std::string::npos) end = list->size();
      if (end > start) files.push_back(list->substr(start, end - start));
      start = end + 1;
    }
  } else {
    files.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
  }

  int status = 0;
  std::string out;
  for (const auto& file : files) {
    auto digest = kest::md5_file(kest::u8path(file));
    if (!digest) {
      std::fprintf(stderr, "md5_hash_files: %s\n", digest.error().c_str());
      status = 1;
      continue;
    }
    out += *digest;
    out += "  ";
    out += file;
    out += '\n';
    if (out.size() > 1 << 16) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
