#include "core/data_folder.h"
#include "main/entry.h"
#include "platform/dll_search.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // Before anything loads a system DLL: never one planted beside the executable.
  kest::platform::restrict_dll_search();
  // A crash leaves a minidump in the data folder (Windows), named in the debug log.
  kest::install_crash_dumps();
  return kest::run_entry(kest::platform::command_line_args(argc, argv));
}
