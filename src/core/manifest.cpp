#include "core/manifest.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text_case.h"

namespace kest {

namespace {

constexpr const char* kEmptyManifest = "Manifest пустой или не содержит файлов";

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The components between separators ("/" or "\"), empty ones included.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A name of dots and spaces only, other than ".": Windows trims trailing dots and
// spaces from names, so ".. " or "..." could be taken for "." or "..".
bool is_dots_and_spaces(std::string_view part) {
  return !part.empty() && part != "." && std::all_of(part.begin(), part.end(), [](char c) { return c == '.' || c == ' '; });
}

// Windows drops trailing dots and spaces from a name: "cfg." and "cfg " open "cfg".
bool ends_in_dot_or_space(std::string_view part) {
  return part != "." && !part.empty() && (part.back() == '.' || part.back() == ' ');
}

std::string_view without_trailing(std::string_view part, std::string_view chars) {
  while (!part.empty() && chars.find(part.back()) != std::string_view::npos) part.remove_suffix(1);
  return part;
}

// A component as Windows resolves it when it looks a file up: a stream suffix
// (":name" or "::$TYPE") names a stream of the part before the colon, trailing
// dots and spaces are dropped, and letter case is ignored. Windows' case mapping
// also takes the dotless i and the long s for the ASCII letters I and S.
std::string resolved_name(std::string_view part) {
  const std::size_t colon = part.find(':');
  if (colon != std::string_view::npos) part = part.substr(0, colon);
  part = without_trailing(part, ". ");
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part.substr(i).starts_with("\xc4\xb1")) {  // U+0131 dotless i
      out += 'i';
      ++i;
    } else if (part.substr(i).starts_with("\xc5\xbf")) {  // U+017F long s
      out += 's';
      ++i;
    } else {
      out += ascii_lower(part[i]);
    }
  }
  return out;
}

// The components as Windows resolves them, with "." and empty ones left out,
// joined by "\\".
std::string folded_path(std::string_view path) {
  std::string folded;
  for (std::string_view part : split_components(path)) {
    if (part.empty() || part == ".") continue;
    const std::string name = resolved_name(part);
    if (name.empty()) continue;
    if (!folded.empty()) folded += '\\';
    folded += name;
  }
  return folded;
}

bool equals_or_below(std::string_view folded, std::string_view folder) {
  return folded == folder ||
         (folded.size() > folder.size() && folded.starts_with(folder) && folded[folder.size()] == '\\');
}

}  // namespace

bool is_reserved_device_name(std::string_view part) {
  const std::size_t end = part.find_first_of(".:");
  const std::string base = ascii_lower(without_trailing(part.substr(0, std::min(end, part.size())), " "));
  static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view name : kPlain)
    if (base == name) return true;
  if (base.size() < 4 || !(base.starts_with("com") || base.starts_with("lpt"))) return false;
  const std::string_view number = std::string_view(base).substr(3);
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
  // U+00B9, U+00B2, U+00B3 in UTF-8.
  return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

Result<std::string> check_manifest_path(std::string_view path) {
  std::string normalized(path);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  auto invalid = [&] { return fail("Недопустимый путь в manifest: " + std::string(path)); };
  auto dangerous = [&] { return fail("Опасный путь в manifest: " + std::string(path)); };

  // Absolute Windows forms: a drive with a root, or a network, device or verbatim prefix.
  const bool drive = normalized.size() >= 2 && is_ascii_letter(normalized[0]) && normalized[1] == ':';
  if (drive && normalized.size() >= 3 && normalized[2] == '/') return invalid();
  if (normalized.starts_with("//")) return invalid();

  if (std::all_of(normalized.begin(), normalized.end(), is_ascii_space)) return invalid();
  // A NUL would cut the path short where the system reads it.
  if (normalized.find('\0') != std::string::npos) return invalid();

  if (drive || normalized.starts_with('/')) return dangerous();
  bool names_something = false;
  for (std::string_view part : split_components(normalized)) {
    if (part == ".." || is_dots_and_spaces(part)) return dangerous();
    // Names Windows would rewrite: the file would land under another name (the
    // player's own "cfg" for "cfg.") or open a device.
    if (ends_in_dot_or_space(part) || is_reserved_device_name(part)) return dangerous();
    if (!part.empty() && part != ".") names_something = true;
  }
  if (!names_something) return invalid();
  return normalized;
}

namespace {

bool is_local_only_folded(std::string_view folded) {
  if (equals_or_below(folded, "cfg")) return true;
  if (equals_or_below(folded, "bepinex\\cache")) return true;
  if (equals_or_below(folded, "bepinex\\config")) return true;
  if (folded == "bepinex\\errorlog.log") return true;
  if (folded == "bepinex\\logoutput.log") return true;
  // The copy of the launcher that Play leaves in the game folder to start the
  // game: the running launch helper's own file, never the release's.
  if (folded == "kestlauncher.exe") return true;
  const std::size_t last = folded.rfind('\\');
  const std::string_view name = last == std::string::npos ? std::string_view(folded)
                                                          : std::string_view(folded).substr(last + 1);
  return name == ".version";
}

}  // namespace

bool is_local_only(std::string_view path) { return is_local_only_folded(folded_path(path)); }

std::string windows_file_key(std::string_view path) { return lower_case_text(folded_path(path)); }

Result<std::vector<ManifestEntry>> read_manifest(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string("Некорректный manifest: ") + e.what());
  }

  // Depth-first walk with an explicit stack, so deep nesting cannot exhaust the
  // thread's stack. nlohmann::json keeps object members in a std::map, which
  // orders keys as unsigned bytes and keeps the last of duplicate keys.
  struct Frame {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
  };
  std::vector<ManifestEntry> entries;
  std::vector<Frame> stack;
  auto enter = [&stack](const nlohmann::json& value) {
    if (value.is_object() || value.is_array()) stack.push_back(Frame{&value, value.cbegin()});
  };
  enter(document);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      stack.pop_back();
      continue;
    }
    const auto member = top.next++;
    const nlohmann::json& value = member.value();
    if (top.value->is_object() && value.is_string()) {
      auto path = check_manifest_path(member.key());
      if (!path.ok()) return fail(path.error());
      entries.push_back(ManifestEntry{std::move(path.value()), ascii_lower(value.get_ref<const std::string&>())});
    } else {
      enter(value);  // invalidates `top`; nothing below uses it
    }
  }
  return entries;
}

Result<std::vector<ManifestEntry>> read_manifest_files(std::string_view text) {
  auto entries = read_manifest(text);
  if (!entries.ok()) return entries;
  std::vector<ManifestEntry> files;
  files.reserve(entries->size());
  // Paths that name one file where names are resolved as Windows does (letter
  // case, "." components, stream suffixes) are one entry: with one digest the
  // later ones are dropped; with two, no folder could ever hold both.
  std::unordered_map<std::string, std::size_t> names;  // the name as resolved -> its entry
  names.reserve(entries->size());
  for (auto& entry : *entries) {
    const std::string folded = folded_path(entry.path);
    if (is_local_only_folded(folded)) continue;
    const auto [at, first] = names.emplace(lower_case_text(folded), files.size());
    if (!first) {
      const ManifestEntry& earlier = files[at->second];
      if (earlier.md5 != entry.md5)
        return fail("Некорректный manifest: " + earlier.path + " и " + entry.path +
                    " — это один файл в Windows, но хеши у них разные");
      continue;
    }
    files.push_back(std::move(entry));
  }
  if (files.empty()) return fail(kEmptyManifest);
  return files;
}

}  // namespace kest
