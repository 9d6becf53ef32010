// Windows command lines as text: one argument quoted so that the receiving
// program gets it back unchanged, and a command line split the way a Windows
// program receives it (CommandLineToArgvW).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kest {

// One argument in double quotes by the standard Windows rules: a run of
// backslashes right before the closing quote (or before a quote inside) is
// doubled, a quote inside gets a backslash. Splitting gives the text back.
std::string quote_argument(std::string_view text);

// The program path first (quotes removed, no escapes), then the arguments with
// the backslash-and-quote rules.
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace kest
