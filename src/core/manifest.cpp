#include "core/manifest.h"

#include <algorithm>
#include <exception>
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

// The lower-cased components with "." and empty ones left out, joined by "\".
std::string folded_path(std::string_view path) {
  std::string folded;
  for (std::string_view part : split_components(path)) {
    if (part.empty() || part == ".") continue;
    if (!folded.empty()) folded += '\\';
    folded += ascii_lower(part);
  }
  return folded;
}

bool equals_or_below(std::string_view folded, std::string_view folder) {
  return folded == folder ||
         (folded.size() > folder.size() && folded.starts_with(folder) && folded[folder.size()] == '\\');
}

}  // namespace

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
    if (!part.empty() && part != ".") names_something = true;
  }
  if (!names_something) return invalid();
  return normalized;
}

bool is_local_only(std::string_view path) {
  const std::string folded = folded_path(path);
  if (equals_or_below(folded, "cfg")) return true;
  if (equals_or_below(folded, "bepinex\\cache")) return true;
  if (equals_or_below(folded, "bepinex\\config")) return true;
  if (folded == "bepinex\\errorlog.log") return true;
  if (folded == "bepinex\\logoutput.log") return true;
  const std::size_t last = folded.rfind('\\');
  const std::string_view name = last == std::string::npos ? std::string_view(folded)
                                                          : std::string_view(folded).substr(last + 1);
  return name == ".version";
}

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
  for (auto& entry : *entries)
    if (!is_local_only(entry.path)) files.push_back(std::move(entry));
  if (files.empty()) return fail(kEmptyManifest);
  return files;
}

}  // namespace kest
