// The part of the file operations that is the same on every system, on top of
// list_folder and path_kind.
#include "platform/files.h"

#include <utility>

#include "platform/links.h"
#include "platform/long_path.h"

namespace kest::platform {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(for_file_calls(path), ec);
}

Status remove_tree(const std::filesystem::path& path) {
  // Depth first without recursion: a folder is removed after what it holds.
  struct Pending {
    std::filesystem::path path;
    bool emptied = false;
  };
  std::vector<Pending> pending;
  pending.push_back({path});
  while (!pending.empty()) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    if (!at.emptied) {
      auto kind = path_kind(at.path);
      if (!kind) return kind.failure();
      if (*kind == PathKind::Missing) continue;
      if (*kind == PathKind::Folder) {
        auto held = list_folder(at.path);
        if (!held) return held.failure();
        pending.push_back({std::move(at.path), true});
        for (auto& item : *held) pending.push_back({std::move(item)});
        continue;
      }
    }
    std::error_code ec;
    std::filesystem::remove(for_file_calls(at.path), ec);
    if (ec) return file_error(ec);
  }
  return {};
}

}  // namespace kest::platform
