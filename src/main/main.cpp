#include "main/entry.h"
#include "platform/dll_search.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // Before anything loads a system DLL: never one planted beside the executable.
  kest::platform::restrict_dll_search();
  return kest::run_entry(kest::platform::command_line_args(argc, argv));
}
