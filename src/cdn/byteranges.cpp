/*
 * Writes the Range header for several byte ranges and takes apart the multipart answer to it. The
 * boundary comes from the Content-Type value and is then passed to split_byteranges, which walks
 * the body part by part and copies out the wanted ranges. Any malformed, foreign, repeated or
 * missing part fails the whole split, so a caller gets either every range or an error.
 */
#include "cdn/byteranges.h"

#include "common/text_case.h"
#include "cdn/file_version.h"

namespace kest {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string text_of(const ByteRange& r) { return std::to_string(r.first) + "-" + std::to_string(r.last); }

// RFC 2046: letters, digits and '()+_,-./:=? and space (not last).
bool boundary_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::string range_header(const std::vector<ByteRange>& ranges) {
  // Two ranges give, for example, "bytes=0-99,200-299"; an empty vector leaves just "bytes=", so
  // callers need at least one range.
  std::string out = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ',';
    out += text_of(ranges[i]);
  }
  return out;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (!ascii_iequals(trim(content_type.substr(0, semicolon)), "multipart/byteranges") || semicolon == std::string_view::npos)
    return std::nullopt;
  std::string_view params = content_type.substr(semicolon + 1);
  while (!params.empty()) {
    // Splitting at every semicolon cannot cut a valid boundary, even a quoted one, because a
    // semicolon is not a boundary character.
    const auto next = params.find(';');
    std::string_view param = trim(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !ascii_iequals(trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends; it stays in the value and fails
    // boundary_char.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 70 || value.back() == ' ') return std::nullopt;
    for (char c : value)
      if (!boundary_char(c)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Results follow the order of wanted, whatever the order of the parts. Part data is skipped by its
// declared length and not searched, so bytes that look like a delimiter inside it do no harm.
Result<std::vector<std::string>> split_byteranges(std::string_view body, std::string_view boundary,
                                                  std::uint64_t total, const std::vector<ByteRange>& wanted) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<std::string> out(wanted.size());
  std::vector<bool> filled(wanted.size(), false);

  // The first delimiter starts the body or a line of it (after a preamble).
  std::size_t at = 0;
  if (!body.starts_with(delimiter)) {
    at = body.find("\r\n" + delimiter);
    if (at == std::string_view::npos) return fail("multipart: нет границы частей");
    // Steps over the line break, since the loop expects to enter with at on the delimiter itself.
    at += 2;
  }
  for (;;) {
    at += delimiter.size();
    // Whatever follows the close delimiter is ignored.
    if (body.substr(at, 2) == "--") break;  // the close delimiter
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    // Only spaces or tabs may follow the delimiter, so a line that merely begins with the boundary
    // is refused too.
    if (body.substr(at, 2) != "\r\n") return fail("multipart: граница без конца строки");
    at += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) return fail("multipart: заголовки части обрезаны");
    // "\r\n\r\n" right after the delimiter's line means no header at all.
    std::optional<ContentRange> range;
    for (std::string_view headers = body.substr(at, headers_end - at); !headers.empty();) {
      const auto eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && ascii_iequals(trim(line.substr(0, colon)), "content-range")) {
        if (range) return fail("multipart: два Content-Range в части");
        range = parse_content_range(trim(line.substr(colon + 1)));
        if (!range) return fail("multipart: неверный Content-Range");
      }
    }
    if (!range) return fail("multipart: часть без Content-Range");
    // A different total means that the part describes a file of another length, whose offsets
    // cannot be used for this one.
    if (range->total != total) return fail("multipart: часть другого файла (" + std::to_string(range->total) + " байт)");
    const std::size_t data = headers_end + 4;
    const std::uint64_t length = range->last - range->first + 1;
    if (data > body.size() || body.size() - data < length) return fail("multipart: часть обрезана");
    bool used = false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // One part may serve several wanted ranges, as when a server merges neighbours: a part 0-199
      // fills both 0-99 and 150-199, the latter from 150 bytes into its data. A range that the
      // part covers only partly stays unfilled.
      if (filled[i] || wanted[i].first < range->first || wanted[i].last > range->last) continue;
      out[i] = std::string(body.substr(data + (wanted[i].first - range->first), wanted[i].size()));
      filled[i] = true;
      used = true;
    }
    // A part that fills nothing new is either unrequested or a repeat.
    if (!used) return fail("multipart: лишняя часть " + text_of(ByteRange{range->first, range->last}));
    at = data + length;
    // At the end of the body substr comes back short and the comparison fails, so a body cut
    // before its close delimiter is refused.
    if (body.substr(at, 2 + delimiter.size()) != "\r\n" + delimiter) return fail("multipart: после части нет границы");
    at += 2;
  }
  // The close delimiter may arrive early, so every range is checked before the result is handed
  // over.
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (!filled[i]) return fail("multipart: нет части " + text_of(wanted[i]));
  return out;
}

}  // namespace kest
