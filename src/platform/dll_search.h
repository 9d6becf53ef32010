// Where the process looks for the system DLLs it loads after start.
#pragma once

namespace kest::platform {

// Windows: every later load of a DLL by name, the delay-loaded system DLLs
// included (see cmake/delay_load.cmake), searches System32 only, never the
// executable's folder or the current one: a winhttp.dll, d3d11.dll or
// dwmapi.dll planted beside kestlauncher.exe (a Downloads folder, the game
// folder with BepInEx's winhttp.dll) is not loaded, in the window, the launch
// helper or the elevated update helper. Called first thing in main, before any
// of those DLLs is used. Programs the launcher starts are not affected. Other
// systems: nothing to do.
void restrict_dll_search();

}  // namespace kest::platform
