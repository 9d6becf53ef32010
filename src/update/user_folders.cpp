#include "update/user_folders.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// Clears the read-only attribute of everything in the opened `folder` (named
// `shown`), each folder below it once its own attribute is clear. `link`
// receives the first link met; links are passed over.
void unlock_within(const platform::OpenFolder& folder, const fs::path& shown, std::optional<fs::path>& link) {
  auto entries = folder.entries();
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    const fs::path item = shown / entry.name;
    if (entry.kind == platform::PathKind::Link) {
      if (!link) link = item;
      continue;
    }
    if (auto unlocked = folder.make_writable(entry.name); !unlocked) {
      if (unlocked.code() == ErrorCode::LinkInPath && !link) link = item;
      continue;
    }
    if (entry.kind != platform::PathKind::Folder) continue;
    auto inner = folder.open_folder(entry.name);
    if (!inner) {
      if (inner.code() == ErrorCode::LinkInPath && !link) link = item;
      continue;
    }
    unlock_within(*inner, item, link);
  }
}

}  // namespace

std::optional<fs::path> unlock_user_folders(const OpenedGameFolder& game) {
  std::optional<fs::path> link;
  for (const fs::path& relative : {fs::path("cfg"), fs::path("BepInEx") / "config"}) {
    const fs::path folder = game.path() / relative;
    auto above = game.reach(folder.parent_path());
    if (!above) {
      // A link on the way to the folder (BepInEx itself) counts as one in it.
      if (above.code() == ErrorCode::LinkInPath && !link) link = folder.parent_path();
      continue;
    }
    if (!*above) continue;
    const fs::path name = relative.filename();
    auto kind = (*above)->kind(name);
    if (!kind || *kind == platform::PathKind::Missing || *kind == platform::PathKind::File) continue;
    if (*kind == platform::PathKind::Link) {
      if (!link) link = folder;
      continue;
    }
    // The folder's own attribute, through the folder above it, then the folder
    // opened for what is below it.
    if (auto unlocked = (*above)->make_writable(name); !unlocked) {
      if (unlocked.code() == ErrorCode::LinkInPath && !link) link = folder;
      continue;
    }
    auto opened = (*above)->open_folder(name);
    if (!opened) {
      if (opened.code() == ErrorCode::LinkInPath && !link) link = folder;
      continue;
    }
    game.opened(folder);
    unlock_within(*opened, folder, link);
  }
  return link;
}

std::optional<fs::path> unlock_user_folders(const fs::path& game_folder) {
  auto game = OpenedGameFolder::open(game_folder);
  if (!game) return std::nullopt;
  return unlock_user_folders(*game);
}

}  // namespace kest
