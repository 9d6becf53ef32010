#include "update/link_guard.h"

#include <vector>

#include "platform/files.h"
#include "platform/links.h"
#include "platform/long_path.h"
#include "platform/paths.h"

namespace kest {

namespace fs = std::filesystem;

std::string link_refused_text(const fs::path& link) {
  return "Ссылка в папке игры: " + platform::shown_path(fs::path(link).lexically_normal().make_preferred()) +
         ". С правами администратора лаунчер не проходит по ссылкам и точкам монтирования; удалите ссылку и "
         "запустите обновление снова.";
}

Status no_link_below(const fs::path& game_folder, const fs::path& target) {
  auto link = platform::first_link_below(game_folder, target);
  if (!link) return link.failure();
  if (*link) return fail(link_refused_text(**link), ErrorCode::LinkInPath);
  return {};
}

Status no_link_within(const fs::path& folder) {
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path at = std::move(pending.back());
    pending.pop_back();
    auto held = platform::list_folder(at);
    if (!held) return held.failure();
    for (const fs::path& item : *held) {
      auto kind = platform::path_kind(item);
      if (!kind) return kind.failure();
      if (*kind == platform::PathKind::Link) return fail(link_refused_text(item), ErrorCode::LinkInPath);
      if (*kind == platform::PathKind::Folder) pending.push_back(item);
    }
  }
  return {};
}

}  // namespace kest
