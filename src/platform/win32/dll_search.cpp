#include "platform/dll_search.h"

#include <windows.h>

namespace kest::platform {

void restrict_dll_search() {
  // The current folder leaves the search of the old search order as well, for
  // the case the call below is refused.
  SetDllDirectoryW(L"");
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace kest::platform
