// Hands a web address to the system's default browser.
#pragma once

#include <string_view>

namespace kest::platform {

// True for an address that starts with "http://" or "https://" (scheme in any
// letter case), has something after the scheme and holds no white space or
// control characters. Only such addresses are opened: the links come from the
// settings file, and anything else could start a local program.
bool is_web_address(std::string_view address);

// Starts the system's handler for a web address and does not wait for it. False
// when the address is refused or the handler could not be started.
bool open_link(std::string_view address);

}  // namespace kest::platform
