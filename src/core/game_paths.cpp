#include "core/game_paths.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "platform/paths.h"

namespace kest {

namespace {

using NativeString = std::filesystem::path::string_type;

std::vector<NativeString> comparable_components(const std::filesystem::path& p) {
  std::vector<NativeString> parts;
  for (const auto& part : p) {
    if (part.empty()) continue;  // what a trailing separator leaves
    // The generic form turns "\" into "/" on Windows, so a root written either
    // way compares equal; elsewhere it is the native text.
    parts.push_back(part.generic_string<NativeString::value_type>());
  }
  return parts;
}

bool ends_with_separator(const NativeString& s) {
  const auto last = s.back();
  return last == static_cast<NativeString::value_type>('/') ||
         last == static_cast<NativeString::value_type>(std::filesystem::path::preferred_separator);
}

}  // namespace

Result<std::filesystem::path> join_game_path(const std::filesystem::path& game_folder,
                                             std::string_view server_path) {
  auto checked = check_manifest_path(server_path);
  if (!checked.ok()) return fail(checked.error());

  // Built as one native string and parsed once at the end: appending with
  // operator/ would let a component that looks like a root or a drive ("C:")
  // replace the folder, and the Windows standard library even takes any "x:" in
  // an appended piece for a root name.
  NativeString joined = game_folder.native();
  // The whole relative path in native characters at once; "/" stays "/".
  const NativeString text = u8path(checked.value()).native();
  using View = std::basic_string_view<NativeString::value_type>;
  constexpr auto slash = static_cast<NativeString::value_type>('/');
  constexpr auto dot = static_cast<NativeString::value_type>('.');
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(slash, start);
    if (end == NativeString::npos) end = text.size();
    const View part(text.data() + start, end - start);
    if (!part.empty() && !(part.size() == 1 && part[0] == dot)) {
      if (!joined.empty() && !ends_with_separator(joined)) joined += std::filesystem::path::preferred_separator;
      joined += part;
    }
    start = end + 1;
  }
  return std::filesystem::path(std::move(joined));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return comparable_components(a) == comparable_components(b);
}

}  // namespace kest
