#include "core/settings.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/utf8.h"
#include "common/white_space.h"
#include "core/data_folder.h"
#include "deploy_config.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kest {

namespace {

constexpr const char* kDefaultPort = "9080";
constexpr const char* kDefaultScheme = "http";
constexpr const char* kDefaultGameExe = "RustClient.exe";

// The keys of the file, in the order of the record and of the written file.
constexpr std::array<std::string_view, 12> kKeys = {
    "mirror", "serverIp", "serverPort", "scheme",  "gameExe", "gameDir",
    "launchArgs", "language", "discord", "telegram", "vk", "shop"};
constexpr std::size_t kFieldCount = kKeys.size();

// The text fields by key index; mirror (0) and language (7) are enumerations.
template <class Record>
auto text_field(Record& s, std::size_t index) -> decltype(&s.serverIp) {
  switch (index) {
    case 1: return &s.serverIp;
    case 2: return &s.serverPort;
    case 3: return &s.scheme;
    case 4: return &s.gameExe;
    case 5: return &s.gameDir;
    case 6: return &s.launchArgs;
    case 8: return &s.discord;
    case 9: return &s.telegram;
    case 10: return &s.vk;
    case 11: return &s.shop;
    default: return nullptr;
  }
}

// ---- the strict reader ----------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<LauncherSettings> read() {
    if (!is_valid_utf8(s_)) return fail("config.json: текст не в кодировке UTF-8");
    LauncherSettings record = default_settings();
    skip_ws();
    if (at('{')) {
      if (!read_object(record)) return error();
    } else if (at('[')) {
      if (!read_array(record)) return error();
    } else {
      return fail("config.json: ожидался объект или массив в позиции " + std::to_string(pos_));
    }
    skip_ws();
    if (pos_ != s_.size()) return fail("config.json: лишний текст в позиции " + std::to_string(pos_));
    return record;
  }

 private:
  Error error() const {
    return fail("config.json: " + (what_.empty() ? std::string("ошибка разбора") : what_) +
                " в позиции " + std::to_string(pos_));
  }

  bool bad(const char* what) {
    if (what_.empty()) what_ = what;
    return false;
  }

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  bool eat(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }

  // JSON white space only: space, tab, line feed, carriage return.
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool read_object(LauncherSettings& record) {
    ++pos_;  // '{'
    std::bitset<kFieldCount> seen;
    skip_ws();
    if (eat('}')) return true;
    for (;;) {
      skip_ws();
      std::string key;
      if (!read_string(key)) return bad("ожидался ключ");
      skip_ws();
      if (!eat(':')) return bad("ожидалось ':'");
      skip_ws();
      std::size_t index = kFieldCount;
      for (std::size_t k = 0; k < kFieldCount; ++k) {
        if (kKeys[k] == key) index = k;
      }
      if (index < kFieldCount) {
        if (seen[index]) return bad("ключ повторяется");
        seen[index] = true;
        if (!read_field(record, index)) return false;
      } else if (!skip_value()) {
        return false;
      }
      skip_ws();
      if (eat(',')) continue;
      if (eat('}')) return true;
      return bad("ожидалось ',' или '}'");
    }
  }

  bool read_array(LauncherSettings& record) {
    ++pos_;  // '['
    skip_ws();
    if (eat(']')) return true;
    for (std::size_t index = 0;; ++index) {
      skip_ws();
      if (index == kFieldCount) return bad("больше двенадцати значений");
      if (!read_field(record, index)) return false;
      skip_ws();
      if (eat(',')) continue;
      if (eat(']')) return true;
      return bad("ожидалось ',' или ']'");
    }
  }

  bool read_field(LauncherSettings& record, std::size_t index) {
    std::string value;
    if (!read_string(value)) return bad("ожидалась строка");
    if (std::string* field = text_field(record, index)) {
      *field = std::move(value);
      return true;
    }
    if (index == 0) {
      if (value == "ru") record.mirror = Mirror::ru;
      else if (value == "nl") record.mirror = Mirror::nl;
      else return bad("неизвестное зеркало");
      return true;
    }
    if (value == "ru") record.language = Language::ru;
    else if (value == "en") record.language = Language::en;
    else return bad("неизвестный язык");
    return true;
  }

  bool read_hex4(std::uint32_t& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A string at the current position, escapes decoded. The text is already known
  // to be valid UTF-8, so other bytes are copied as they are.
  bool read_string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (pos_ >= s_.size()) return bad("строка не закрыта");
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return bad("управляющий символ в строке");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return bad("строка не закрыта");
      switch (s_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return bad("неверная последовательность \\u");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return bad("одиночный суррогат");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!eat('\\') || !eat('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return bad("одиночный суррогат");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return bad("неверная escape-последовательность");
      }
    }
  }

  bool skip_digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool skip_number() {
    eat('-');
    if (eat('0')) {
      // no further integer digits after a leading zero
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      skip_digits();
    } else {
      return bad("неверное число");
    }
    if (eat('.') && !skip_digits()) return bad("неверное число");
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!skip_digits()) return bad("неверное число");
    }
    return true;
  }

  bool skip_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return bad("неверное значение");
    pos_ += word.size();
    return true;
  }

  bool skip_scalar() {
    if (pos_ >= s_.size()) return bad("ожидалось значение");
    std::string ignored;
    switch (s_[pos_]) {
      case '"': return read_string(ignored);
      case 't': return skip_literal("true");
      case 'f': return skip_literal("false");
      case 'n': return skip_literal("null");
      default: return skip_number();
    }
  }

  // Member key of a skipped object: only its syntax matters.
  bool skip_key() {
    std::string ignored;
    skip_ws();
    if (!read_string(ignored)) return bad("ожидался ключ");
    skip_ws();
    if (!eat(':')) return bad("ожидалось ':'");
    return true;
  }

  // Checks and skips one value of any kind. Nesting is tracked on the heap, so a
  // deeply nested value cannot exhaust the stack. Keys of skipped objects are
  // syntax only: a repeated key inside a skipped value is not an error.
  bool skip_value() {
    std::vector<char> open;  // closing brackets still expected
    for (;;) {
      skip_ws();
      bool closed_empty = false;
      if (eat('{')) {
        skip_ws();
        if (eat('}')) {
          closed_empty = true;
        } else {
          open.push_back('}');
          if (!skip_key()) return false;
          continue;
        }
      } else if (eat('[')) {
        skip_ws();
        if (eat(']')) {
          closed_empty = true;
        } else {
          open.push_back(']');
          continue;
        }
      }
      if (!closed_empty && !skip_scalar()) return false;
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return true;
        skip_ws();
        if (eat(',')) {
          if (open.back() == '}' && !skip_key()) return false;
          break;
        }
        if (eat(open.back())) {
          open.pop_back();
          continue;
        }
        return bad(open.back() == '}' ? "ожидалось ',' или '}'" : "ожидалось ',' или ']'");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string what_;
};

// ---- the writer -------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t start = i;
    const auto cp = next_code_point(value, i);
    if (!cp) {
      // The file is UTF-8: a stray byte that came from outside is written as U+FFFD
      // rather than making the whole file unreadable on the next start.
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*cp < 0x20) {
          out += "\\u00";
          out += kHex[*cp >> 4];
          out += kHex[*cp & 0xF];
        } else {
          out.append(value.substr(start, i - start));
        }
    }
  }
  out += '"';
}

}  // namespace

std::string mirror_address(Mirror mirror) {
  return mirror == Mirror::nl ? deploy::MIRROR_NL_ADDRESS : deploy::MIRROR_RU_ADDRESS;
}

LauncherSettings default_settings() {
  LauncherSettings s;
  s.mirror = Mirror::ru;
  s.serverIp = deploy::DEFAULT_SERVER_ADDRESS;
  s.serverPort = kDefaultPort;
  s.scheme = kDefaultScheme;
  s.gameExe = kDefaultGameExe;
  s.language = Language::ru;
  s.discord = deploy::DISCORD_URL;
  s.telegram = deploy::TELEGRAM_URL;
  s.vk = deploy::VK_URL;
  s.shop = deploy::SHOP_URL;
  return s;
}

Result<std::filesystem::path> settings_path() {
  auto folder = launcher_data_folder();
  if (!folder) return fail(folder.error());
  return *folder / "config.json";
}

Result<LauncherSettings> parse_settings(std::string_view text) { return Reader(text).read(); }

void normalize_settings(LauncherSettings& settings) {
  settings.serverIp = mirror_address(settings.mirror);
  if (trim_white_space(settings.serverIp).empty()) settings.serverIp = deploy::DEFAULT_SERVER_ADDRESS;
  if (trim_white_space(settings.serverPort).empty()) settings.serverPort = kDefaultPort;
  if (settings.scheme != "https") settings.scheme = kDefaultScheme;
  if (trim_white_space(settings.gameExe).empty()) settings.gameExe = kDefaultGameExe;
}

std::string serialize_settings(const LauncherSettings& settings) {
  std::string out = "{\n";
  for (std::size_t k = 0; k < kFieldCount; ++k) {
    out += "  \"";
    out += kKeys[k];
    out += "\": ";
    if (k == 0) {
      append_json_string(out, settings.mirror == Mirror::nl ? "nl" : "ru");
    } else if (k == 7) {
      append_json_string(out, settings.language == Language::en ? "en" : "ru");
    } else {
      append_json_string(out, *text_field(settings, k));
    }
    out += k + 1 < kFieldCount ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

LauncherSettings load_settings() {
  auto path = settings_path();
  if (!path) return default_settings();
  auto text = platform::read_file(*path);
  if (!text || !is_valid_utf8(*text)) return default_settings();
  auto parsed = parse_settings(*text);
  LauncherSettings settings = parsed ? std::move(parsed.value()) : default_settings();
  normalize_settings(settings);
  return settings;
}

Status save_settings(const LauncherSettings& settings) {
  auto path = settings_path();
  if (!path) return fail(path.error());
  // Written to a sibling file and renamed over config.json, so an interrupted save
  // leaves the previous settings in place.
  if (auto written = platform::write_file_replacing(*path, serialize_settings(settings)); !written) {
    return fail("Не удалось сохранить " + path_utf8(*path) + ": " + written.error());
  }
  return {};
}

}  // namespace kest
