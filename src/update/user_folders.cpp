#include "update/user_folders.h"

#include <system_error>

namespace kest {

namespace fs = std::filesystem;

namespace {

// Windows keeps a read-only attribute; the standard library maps it to the write
// permission bits, which is also the nearest thing on POSIX (the owner's write bit).
bool clear_read_only(const fs::path& item) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(item, ec);
  if (ec) return false;
  if (fs::is_symlink(status)) return false;  // never follow a link out of the folder
  if ((status.permissions() & fs::perms::owner_write) != fs::perms::none) return true;
  fs::permissions(item, fs::perms::owner_write, fs::perm_options::add, ec);
  return !ec;
}

void unlock_tree(const fs::path& item) {
  if (!clear_read_only(item)) return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(item, ec))) return;
  fs::directory_iterator it(item, ec), end;
  while (!ec && it != end) {
    unlock_tree(it->path());
    it.increment(ec);
  }
}

}  // namespace

void unlock_user_folders(const fs::path& game_folder) {
  for (const fs::path& relative : {fs::path("cfg"), fs::path("BepInEx") / "config"}) {
    const fs::path folder = game_folder / relative;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec))) unlock_tree(folder);
  }
}

}  // namespace kest
