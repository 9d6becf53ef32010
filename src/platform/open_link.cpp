#include "platform/open_link.h"

#include "common/text_case.h"

namespace kest::platform {

bool is_web_address(std::string_view address) {
  std::size_t scheme = 0;
  if (ascii_iequals(address.substr(0, 8), "https://"))
    scheme = 8;
  else if (ascii_iequals(address.substr(0, 7), "http://"))
    scheme = 7;
  else
    return false;
  if (address.size() == scheme) return false;
  for (const char ch : address) {
    // Where char is signed, UTF-8 bytes would be negative and be refused below as control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace kest::platform
