// The elevated update run's way through the game folder. An unelevated program
// in the player's account can plant a link or mount point inside it (a
// junction at BepInEx\plugins pointing into Program Files), or swap a folder
// for one while the run works, and the administrator's rights would then reach
// wherever it points. So the run opens the game folder once, reaches every
// folder it changes from there one name at a time, never through a link, and
// makes every change (a file placed, deleted or unlocked) through the folders
// it opened.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/open_folder.h"

namespace kest {

// "Ссылка в папке игры: {path}. С правами администратора лаунчер не проходит по
// ссылкам и точкам монтирования; удалите ссылку и запустите обновление снова."
std::string link_refused_text(const std::filesystem::path& link);

// That text with ErrorCode::LinkInPath.
Error link_refused(const std::filesystem::path& link);

// The game folder as the elevated run opened it. Copies share the opened folder.
class OpenedGameFolder {
 public:
  // Opens the game folder at `path` (its final path: only links below it
  // count). `opened` hears of each folder the run opened to change something
  // in it, before anything there changes (UpdateSystem::opened_folder).
  static Result<OpenedGameFolder> open(const std::filesystem::path& path,
                                       std::function<void(const std::filesystem::path&)> opened = {});

  // The game folder as the run's texts name it.
  const std::filesystem::path& path() const { return path_; }
  // From now on the run names the game folder `path` (its "\\?\" form).
  void name_as(std::filesystem::path path) { path_ = std::move(path); }

  // The folder `folder` (the game folder or one below it, named from path()),
  // each folder on the way opened from the one above it without following a
  // link and held open with it; with `create`, those missing are made. Nothing (a null pointer) when
  // one is missing and not to be made. A link on the way: link_refused naming
  // it; any other failure: the system's error as the opened folder gives it.
  Result<std::shared_ptr<const platform::OpenFolder>> reach(const std::filesystem::path& folder,
                                                             bool create = false) const;

  // Tells `opened` (see open) that `folder` is open for a change.
  void opened(const std::filesystem::path& folder) const {
    if (opened_) opened_(folder);
  }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const platform::OpenFolder> folder_;
  std::function<void(const std::filesystem::path&)> opened_;
};

// Passes when no name anywhere below the opened `folder` (named `shown` in the
// texts) is a link, the folder itself not looked at: link_refused naming the
// first one met. A folder that cannot be read fails with the system's error.
Status no_link_within(const platform::OpenFolder& folder, const std::filesystem::path& shown);

// Deletes everything in the opened `folder` (named `shown`), each folder below
// it opened and emptied in turn; the folder itself stays. A link met ends it
// (link_refused naming it), nothing behind it touched. Errors: "Не удалось
// удалить {path}: {system text}", "Не удалось открыть {path}: {system text}",
// each with the system error's code.
Status remove_contents(const platform::OpenFolder& folder, const std::filesystem::path& shown);

}  // namespace kest
