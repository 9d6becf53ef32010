/*
 * Walks, scans and empties folders below an opened game folder without passing through a link.
 * Each step opens or removes one plain name relative to a folder that is already open, while the
 * full paths built alongside serve the messages. A link met anywhere ends the work with the same
 * refusal, which names it. The two recursive functions stop at the first failure and hand it up
 * unchanged.
 */
#include "update/link_guard.h"

#include <vector>

#include "platform/long_path.h"
#include "platform/paths.h"

namespace kest {

namespace fs = std::filesystem;

std::string link_refused_text(const fs::path& link) {
  // The usual form first: the standard library's lexical operations do not
  // take the "\\?\" form apart right.
  return "Ссылка в папке игры: " + path_utf8(platform::usual_form(link).lexically_normal().make_preferred()) +
         ". С правами администратора лаунчер не проходит по ссылкам и точкам монтирования; удалите ссылку и "
         "запустите обновление снова.";
}

Error link_refused(const fs::path& link) { return fail(link_refused_text(link), ErrorCode::LinkInPath); }

Result<OpenedGameFolder> OpenedGameFolder::open(const fs::path& path, std::function<void(const fs::path&)> opened) {
  auto folder = platform::OpenFolder::open(path);
  if (!folder) return folder.failure();
  OpenedGameFolder game;
  game.path_ = path;
  game.folder_ = std::make_shared<const platform::OpenFolder>(std::move(*folder));
  game.opened_ = std::move(opened);
  return game;
}

Result<std::shared_ptr<const platform::OpenFolder>> OpenedGameFolder::reach(const fs::path& folder,
                                                                             bool create) const {
  // The names below the game folder, compared part by part: the standard
  // library's lexical operations do not take the "\\?\" form apart right.
  std::vector<fs::path> names;
  {
    const auto meaningful = [](const fs::path& part) { return !part.empty() && part != "."; };
    auto at = folder.begin();
    const auto skip = [&] {
      while (at != folder.end() && !meaningful(*at)) ++at;
    };
    // Both paths are walked together, skipping empty and "." parts. With the game folder
    // C:\Games\Rust, the folder C:\Games\Rust\a\.\b leaves the names a and b. Parts must match
    // exactly, letter case included, so callers have to build folder from path().
    for (const fs::path& part : path_) {
      if (!meaningful(part)) continue;
      skip();
      if (at == folder.end() || *at != part) return fail("Не в папке игры: " + platform::shown_path(folder));
      ++at;
    }
    for (; at != folder.end(); ++at) {
      if (!meaningful(*at)) continue;
      // Going up could leave the game folder again after the prefix matched, so ".." is refused,
      // not resolved.
      if (*at == "..") return fail("Не в папке игры: " + platform::shown_path(folder));
      names.push_back(*at);
    }
  }
  // Every folder on the way stays open as long as the one reached (Windows:
  // none of them can be renamed meanwhile).
  struct Chain {
    std::vector<std::shared_ptr<const platform::OpenFolder>> folders;
  };
  // Starts with the game folder itself, so an empty list of names gives back that folder and opens
  // nothing.
  auto chain = std::make_shared<Chain>();
  chain->folders.push_back(folder_);
  fs::path reached = path_;
  for (const fs::path& name : names) {
    reached /= name;
    auto next = chain->folders.back()->open_folder(name, create);
    if (!next) {
      if (next.code() == ErrorCode::LinkInPath) return link_refused(reached);
      // A missing folder is a success holding a null pointer. Callers must test the pointer as
      // well as the result before using it.
      if (!create && next.code() == ErrorCode::NotFound) return std::shared_ptr<const platform::OpenFolder>();
      return next.failure();
    }
    chain->folders.push_back(std::make_shared<const platform::OpenFolder>(std::move(*next)));
  }
  const platform::OpenFolder* last = chain->folders.back().get();
  // The pointer shares ownership of the whole chain but points at its last folder. Keeping it
  // therefore keeps each folder on the way open, and letting go of the last copy releases them
  // together.
  return std::shared_ptr<const platform::OpenFolder>(std::move(chain), last);
}

Status no_link_within(const platform::OpenFolder& folder, const fs::path& shown) {
  auto entries = folder.entries();
  if (!entries) return entries.failure();
  for (const platform::FolderEntry& entry : *entries) {
    const fs::path item = shown / entry.name;
    // The kind from the listing is checked first, but an entry can be swapped for a link before it
    // is opened, so the open below has its own link case.
    if (entry.kind == platform::PathKind::Link) return link_refused(item);
    if (entry.kind != platform::PathKind::Folder) continue;
    auto inner = folder.open_folder(entry.name);
    if (!inner) {
      if (inner.code() == ErrorCode::LinkInPath) return link_refused(item);
      if (inner.code() == ErrorCode::NotFound) continue;  // gone since it was listed
      return inner.failure();
    }
    if (auto st = no_link_within(*inner, item); !st) return st;
  }
  return {};
}

Status remove_contents(const platform::OpenFolder& folder, const fs::path& shown) {
  auto entries = folder.entries();
  if (!entries) return fail("Не удалось открыть " + platform::shown_path(shown) + ": " + entries.error(), entries.code());
  for (const platform::FolderEntry& entry : *entries) {
    const fs::path item = shown / entry.name;
    if (entry.kind == platform::PathKind::Link) return link_refused(item);
    if (entry.kind == platform::PathKind::Folder) {
      auto inner = folder.open_folder(entry.name);
      if (!inner) {
        if (inner.code() == ErrorCode::LinkInPath) return link_refused(item);
        return fail("Не удалось открыть " + platform::shown_path(item) + ": " + inner.error(), inner.code());
      }
      // A folder is emptied before it is removed by name below. What was deleted before a failure
      // stays deleted.
      if (auto st = remove_contents(*inner, item); !st) return st;
    }
    // Removed by name from the opened folder, not by full path, so a swapped parent folder cannot
    // redirect the deletion. The inner folder has gone out of scope by now.
    if (auto removed = folder.remove(entry.name); !removed)
      return fail("Не удалось удалить " + platform::shown_path(item) + ": " + removed.error(), removed.code());
  }
  return {};
}

}  // namespace kest
