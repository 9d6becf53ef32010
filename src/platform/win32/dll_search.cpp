#include "platform/dll_search.h"

#include <windows.h>

namespace kest::platform {

void restrict_dll_search() {
  // The current folder leaves the search of the old search order as well, for
  // the case the call below is refused.
  SetDllDirectoryW(L"");
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Wine loads the delay imports of its own DLLs without the default
  // directories, from the executable's folder first: WinHTTP's crypt32.dll and
  // crypt32's bcrypt.dll (which the launcher's MD5 uses as well) would come from
  // there. A module already loaded is what every later import of its name
  // gets, so these two are loaded from System32 now. On Windows the default
  // directories cover those loads already; loading them early costs nothing
  // there (every update run needs both).
  LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace kest::platform
