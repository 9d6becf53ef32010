#include "platform/dll_search.h"

namespace kest::platform {

// Shared libraries come from the dynamic linker's own paths, never the
// executable's folder.
void restrict_dll_search() {}

}  // namespace kest::platform
