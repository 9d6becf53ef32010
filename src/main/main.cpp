#include "main/entry.h"
#include "platform/process.h"

int main(int argc, char** argv) { return kest::run_entry(kest::platform::command_line_args(argc, argv)); }
