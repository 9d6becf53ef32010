#include "platform/message_box.h"

namespace kest::platform {

// The caller writes the text to standard error before showing it; a windowless
// process on Linux has no dialog to add to that.
void show_error_message(std::string_view, std::string_view) {}

}  // namespace kest::platform
