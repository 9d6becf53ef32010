#include "platform/open_link.h"

#include <cctype>

namespace kest::platform {

namespace {
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}
}  // namespace

bool is_web_address(std::string_view address) {
  std::size_t scheme = 0;
  if (starts_with_nocase(address, "https://"))
    scheme = 8;
  else if (starts_with_nocase(address, "http://"))
    scheme = 7;
  else
    return false;
  if (address.size() == scheme) return false;
  for (const char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace kest::platform
