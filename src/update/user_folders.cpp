#include "update/user_folders.h"

#include <system_error>

#include "platform/files.h"
#include "platform/links.h"
#include "platform/long_path.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// Windows keeps a read-only attribute; the standard library maps it to the write
// permission bits, which is also the nearest thing on POSIX (the owner's write bit).
bool clear_read_only(const fs::path& item) {
  const fs::path at = platform::for_file_calls(item);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(at, ec);
  if (ec) return false;
  if ((status.permissions() & fs::perms::owner_write) != fs::perms::none) return true;
  fs::permissions(at, fs::perms::owner_write, fs::perm_options::add, ec);
  return !ec;
}

// `link` receives the first link met; links are passed over.
void unlock_tree(const fs::path& item, std::optional<fs::path>& link) {
  const auto kind = platform::path_kind(item);
  if (!kind || *kind == platform::PathKind::Missing) return;
  if (*kind == platform::PathKind::Link) {
    if (!link) link = item;
    return;
  }
  if (!clear_read_only(item) || *kind != platform::PathKind::Folder) return;
  if (auto held = platform::list_folder(item))
    for (const fs::path& inner : *held) unlock_tree(inner, link);
}

}  // namespace

std::optional<fs::path> unlock_user_folders(const fs::path& game_folder) {
  std::optional<fs::path> link;
  for (const fs::path& relative : {fs::path("cfg"), fs::path("BepInEx") / "config"}) {
    const fs::path folder = game_folder / relative;
    // A link on the way to the folder (BepInEx itself) counts as one in it.
    if (auto on_the_way = platform::first_link_below(game_folder, folder); on_the_way && *on_the_way) {
      if (!link) link = **on_the_way;
      continue;
    }
    if (auto kind = platform::path_kind(folder); kind && *kind == platform::PathKind::Folder) unlock_tree(folder, link);
  }
  return link;
}

}  // namespace kest
