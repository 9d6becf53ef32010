#include "core/digest_record.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "core/md5.h"
#include "platform/files.h"
#include "platform/long_path.h"
#include "platform/paths.h"

namespace kest {

namespace {

// The first line of every record file; the version follows it.
constexpr std::string_view kMagic = "kest-digests ";

// The game folder as written into its record: in the usual form and without a
// trailing separator, so that "D:\Games\Rust", "D:\Games\Rust\" and
// "\\?\D:\Games\Rust" (the form a run takes for long paths) share one record.
std::string folder_text(const std::filesystem::path& game_folder) {
  std::string text = path_utf8(platform::usual_form(game_folder).lexically_normal());
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

bool is_md5_hex(std::string_view text) { return is_lower_hex(text, 32); }

// Reads one space-ended decimal field from `line`, moving past it.
template <class T>
bool take_number(std::string_view& line, T& out) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  // The number must fill the whole field: "12x", "+5", an empty field and a value beyond T's range
  // are all refused.
  const auto r = std::from_chars(line.data(), line.data() + space, out);
  if (r.ec != std::errc() || r.ptr != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

// "{md5} {size} {modified} {changed} {volume} {file id} {checked} {path}": the
// path last, as it may hold spaces.
bool parse_entry(std::string_view line, std::string& path, RememberedDigest& digest) {
  // 32 digits and a space make 33 characters; the length is tested first, so line[32] is within
  // the line.
  if (line.size() < 33 || line[32] != ' ' || !is_md5_hex(line.substr(0, 32))) return false;
  digest.md5.assign(line.substr(0, 32));
  line.remove_prefix(33);
  if (!take_number(line, digest.stamp.size) || !take_number(line, digest.stamp.modified_ns) ||
      !take_number(line, digest.stamp.changed_ns) || !take_number(line, digest.stamp.volume) ||
      !take_number(line, digest.stamp.file_id) || !take_number(line, digest.checked_ns))
    return false;
  if (line.empty()) return false;
  path.assign(line);
  return true;
}

// Load splits at every line feed, so a path holding one would come back as two broken lines.
bool one_line(std::string_view text) {
  return text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos;
}

}  // namespace

std::int64_t wall_clock_ns() {
  // The system clock, not a steady one, since trusted() compares this value with file times.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DigestRecord::DigestRecord(std::filesystem::path game_folder) : folder_(folder_text(game_folder)) {}

DigestRecord DigestRecord::load(const std::filesystem::path& file, const std::filesystem::path& game_folder) {
  DigestRecord record(game_folder);
  auto text = platform::read_file(file);
  if (!text) return record;
  // `rest` and each line taken from it are views into `text`; parse_entry copies what it keeps.
  std::string_view rest = *text;
  const auto next_line = [&rest](std::string_view& line) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // a record ends with a line feed: cut short otherwise
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != std::string(kMagic) + std::to_string(DIGEST_RECORD_VERSION)) return record;
  // File names come from a shortened hash, so two folders can share one; this line tells whose
  // record it is.
  if (!next_line(line) || line != record.folder_) return record;
  // The count of entries comes last, so a file cut at a line's end is known too.
  std::unordered_map<std::string, RememberedDigest> entries;
  while (next_line(line)) {
    // An entry cannot be taken for this line: it starts with 32 hexadecimal digits, and "n" is not
    // one.
    if (line.starts_with("end ")) {
      std::size_t count = 0;
      const auto r = std::from_chars(line.data() + 4, line.data() + line.size(), count);
      // The count is of distinct paths: three lines of which two name one path leave two entries,
      // and "end 3" then refuses the file. Text after this line refuses it too.
      if (r.ec != std::errc() || r.ptr != line.data() + line.size() || count != entries.size() || !rest.empty())
        return record;
      record.entries_ = std::move(entries);
      return record;
    }
    std::string path;
    RememberedDigest digest;
    if (!parse_entry(line, path, digest)) return record;
    entries[std::move(path)] = std::move(digest);
  }
  return record;
}

Status DigestRecord::save(const std::filesystem::path& file) const {
  std::string text;
  text.reserve(64 + entries_.size() * 128);
  text.append(kMagic).append(std::to_string(DIGEST_RECORD_VERSION)).append("\n");
  text.append(folder_).append("\n");
  // In path order, so that equal records are equal files.
  std::vector<const decltype(entries_)::value_type*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& entry : entries_) sorted.push_back(&entry);
  // The pointers lead into the map's own nodes, so no path or digest is copied for sorting.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::size_t count = 0;
  for (const auto* entry : sorted) {
    const auto& [path, d] = *entry;
    text.append(d.md5);
    // The calls below must follow parse_entry's order; another order or field needs a new
    // DIGEST_RECORD_VERSION, or old files would be misread.
    const auto field = [&text](auto n) { text.append(" ").append(std::to_string(n)); };
    field(d.stamp.size);
    field(d.stamp.modified_ns);
    field(d.stamp.changed_ns);
    field(d.stamp.volume);
    field(d.stamp.file_id);
    field(d.checked_ns);
    text.append(" ").append(path).append("\n");
    ++count;
  }
  text.append("end ").append(std::to_string(count)).append("\n");
  // Saving leaves changed() as it was.
  return platform::write_file_replacing(file, text);
}

const std::string* DigestRecord::trusted(const std::string& path, const platform::FileStamp& now) const {
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.stamp != now) return nullptr;
  // With a digest taken at 10 s and 3 s to settle, a change at 6.9 s passes and one at exactly 7 s
  // does not. Both file times must pass. The pointer returned leads into the map and ends with its
  // entry.
  const std::int64_t settled = it->second.checked_ns - settle_.count();
  if (now.modified_ns >= settled || now.changed_ns >= settled) return nullptr;
  return &it->second.md5;
}

void DigestRecord::remember(const std::string& path, RememberedDigest digest) {
  // A path the record's lines cannot hold is simply not remembered.
  if (path.empty() || !one_line(path) || !is_md5_hex(digest.md5)) return;
  // A new path gets a blank slot here. Its empty md5 cannot equal the valid one just tested, so a
  // new path always counts as a change; so does a known one with only a later checked_ns.
  auto& slot = entries_[path];
  if (slot == digest) return;
  slot = std::move(digest);
  changed_ = true;
}

void DigestRecord::forget(const std::string& path) {
  if (entries_.erase(path) != 0) changed_ = true;
}

std::filesystem::path digest_record_path(const std::filesystem::path& data_folder,
                                         const std::filesystem::path& game_folder) {
  const auto digest = md5_bytes(folder_text(game_folder));
  const std::string name = digest ? digest->substr(0, 16) : std::string(16, '0');
  return data_folder / u8path("digests-" + name + ".txt");
}

}  // namespace kest
