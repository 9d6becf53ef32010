// Arbitrary bytes into the manifest reader and, as one key, into the path check.
// Every accepted path must stay inside the game folder once joined; entries must
// come out normalised (no "\", lower-case digest), and the shared filter step
// must agree with the reader and the local-only rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/game_paths.h"
#include "core/manifest.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "manifest_fuzz: %s\n", what);
  std::abort();
}

const fs::path& game_folder() {
  static const fs::path folder("/games/rust");
  return folder;
}

void check_stays_inside(std::string_view key) {
  auto joined = kest::join_game_path(game_folder(), key);
  if (!joined) return;
  const fs::path normal = joined->lexically_normal();
  std::vector<fs::path> parts(normal.begin(), normal.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  const std::vector<fs::path> base(game_folder().begin(), game_folder().end());
  if (parts.size() <= base.size()) fault("an accepted path names the folder itself or less");
  if (!std::equal(base.begin(), base.end(), parts.begin())) fault("an accepted path left the folder");
  for (std::size_t i = base.size(); i < parts.size(); ++i)
    if (parts[i] == "..") fault("an accepted path kept a parent component");
}

void check_key(std::string_view key) {
  auto checked = kest::check_manifest_path(key);
  auto joined = kest::join_game_path(game_folder(), key);
  if (checked.ok() != joined.ok()) fault("the join helper and the check disagree");
  if (!checked) {
    if (checked.error() != joined.error()) fault("the join helper changed the check's error");
    return;
  }
  if (checked->size() != key.size() || checked->find('\\') != std::string::npos)
    fault("the normalised path is not the key with \"/\" for \"\\\"");
  check_stays_inside(key);
  (void)kest::is_local_only(*checked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_key(text);

  auto entries = kest::read_manifest(text);
  auto files = kest::read_manifest_files(text);
  if (!entries) {
    if (files.ok() || files.error() != entries.error()) fault("the filter step hid a reader error");
    return 0;
  }
  // The entries that are not local-only, one for each file as Windows names
  // files: a later one with the same digest is dropped, one with another digest
  // makes the manifest invalid.
  std::vector<kest::ManifestEntry> kept;
  std::map<std::string, std::size_t> keys;
  std::optional<std::string> collision;
  for (const auto& e : *entries) {
    auto again = kest::check_manifest_path(e.path);
    if (!again || *again != e.path) fault("an entry's path does not pass the check unchanged");
    if (std::any_of(e.md5.begin(), e.md5.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      fault("an entry's digest is not lower case");
    check_stays_inside(e.path);
    if (kest::is_local_only(e.path) || collision) continue;
    const auto [at, first] = keys.emplace(kest::windows_file_key(e.path), kept.size());
    if (first) {
      kept.push_back(e);
    } else if (kept[at->second].md5 != e.md5) {
      collision = "Некорректный manifest: " + kept[at->second].path + " и " + e.path +
                  " — это один файл в Windows, но хеши у них разные";
    }
  }
  if (collision) {
    if (files.ok() || files.error() != *collision) fault("a collision of two digests is not reported as such");
  } else if (kept.empty()) {
    if (files.ok() || files.error() != "Manifest пустой или не содержит файлов") fault("empty result not reported");
  } else if (!files.ok() || *files != kept) {
    fault("the filter step does not keep exactly the other entries in order");
  }
  return 0;
}
