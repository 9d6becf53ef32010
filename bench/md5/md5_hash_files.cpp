// Hashes every file named on the command line (or, with "-0 LIST", every
// NUL-separated path in the file LIST) with md5_file and prints "digest  path"
// lines as md5sum does. Exit status 1 when any file could not be hashed.
#include <cstdio>
#include <string>
#include <vector>

#include "core/md5.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = kest::platform::command_line_args(argc, argv);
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
