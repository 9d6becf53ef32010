/*
 * Judges by text alone, without touching the disk, whether a path is a single entry name.
 */
#include "platform/open_folder.h"

#include "platform/paths.h"

namespace kest::platform {

Status OpenFolder::check_name(const std::filesystem::path& name) {
  const auto& text = name.native();
  using Char = std::filesystem::path::value_type;
  // Windows separates at both '/' and '\', so "a\b" fails there; on POSIX it passes, the backslash
  // being an ordinary character.
  const bool one = !text.empty() && name != "." && name != ".." && text.find(Char('/')) == text.npos &&
                   text.find(std::filesystem::path::preferred_separator) == text.npos;
  if (!one) return fail("not one name in a folder: \"" + path_utf8(name) + "\"");
  return {};
}

}  // namespace kest::platform
