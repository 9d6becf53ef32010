// Arbitrary bytes into the settings reader. Whatever it accepts must survive the
// writer: normalising is idempotent, the written text has the 14-line layout, and
// reading it back gives the same record. The bytes are also stored as a field and
// written, which must always give a file the reader accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "settings_fuzz: %s\n", what);
  std::abort();
}

void check_written(const kest::LauncherSettings& record, bool must_round_trip) {
  const std::string text = kest::serialize_settings(record);
  if (std::count(text.begin(), text.end(), '\n') != 13 || text.front() != '{' || text.back() != '}') {
    fault("the written text is not the 14-line layout");
  }
  auto back = kest::parse_settings(text);
  if (!back) fault("the reader refused the writer's own text");
  if (must_round_trip && !(*back == record)) fault("parse(serialize(x)) != x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto parsed = kest::parse_settings(bytes);
  if (parsed) {
    kest::LauncherSettings record = *parsed;
    check_written(record, true);
    kest::normalize_settings(record);
    kest::LauncherSettings again = record;
    kest::normalize_settings(again);
    if (!(again == record)) fault("normalising twice changed the record");
    check_written(record, true);
  } else if (parsed.error().empty()) {
    fault("a refusal without an error text");
  }

  // The same bytes as text fields of an otherwise default record (a stray byte is
  // written as U+FFFD, so only the layout and acceptance are checked here).
  kest::LauncherSettings record = kest::default_settings();
  record.gameDir = std::string(bytes);
  record.serverPort = std::string(bytes);
  kest::normalize_settings(record);
  check_written(record, false);
  return 0;
}
