// A modal error message without an owner window, for the processes that have no
// window of their own (the game-launch mode).
#pragma once

#include <string_view>

namespace kest::platform {

// Windows: MessageBoxW with the error icon and an OK button; returns when the
// player dismisses it. POSIX has no such dialog in a process without a window:
// the text has already gone to standard error, so this does nothing.
void show_error_message(std::string_view caption, std::string_view text);

}  // namespace kest::platform
