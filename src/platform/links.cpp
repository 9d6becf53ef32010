#include "platform/links.h"

#include "platform/paths.h"

namespace kest::platform {

Result<std::optional<std::filesystem::path>> first_link_below(const std::filesystem::path& root,
                                                               const std::filesystem::path& target) {
  const std::filesystem::path relative = target.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    return fail("not below " + path_utf8(root) + ": " + path_utf8(target));
  std::filesystem::path at = root;
  for (const std::filesystem::path& part : relative) {
    if (part.empty() || part == ".") continue;
    at /= part;
    auto kind = path_kind(at);
    if (!kind) return kind.failure();
    if (*kind == PathKind::Missing) break;
    if (*kind == PathKind::Link) return std::optional<std::filesystem::path>(at);
  }
  return std::optional<std::filesystem::path>{};
}

}  // namespace kest::platform
