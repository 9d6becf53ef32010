/*
 * Walks from a root folder down to a target one component at a time, asking path_kind about each
 * prefix, and stops at the first link, missing component or error.
 */
#include "platform/links.h"

namespace kest::platform {

Result<std::optional<std::filesystem::path>> first_link_below(const std::filesystem::path& root,
                                                               const std::filesystem::path& target) {
  const std::filesystem::path base = root.lexically_normal();
  const std::filesystem::path relative = target.lexically_normal().lexically_relative(base);
  // lexically_relative gives an empty path when the two share no root, and a leading ".." when
  // target lies outside base.
  if (relative.empty() || *relative.begin() == "..") return std::optional<std::filesystem::path>{};
  std::filesystem::path at = base;
  for (const std::filesystem::path& part : relative) {
    // A target equal to root yields ".", and a trailing separator yields an empty part.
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
