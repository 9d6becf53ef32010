// A stand-in for the game client. Appends to a log (KEST_FAKE_CLIENT_LOG, else
// "fake-client.log" in its working folder):
//   begin
//   program=<path>
//   cwd=<working folder>
//   arg=<argument>        one line per argument after the program
//   end                   only when it ends normally
// Option words, found anywhere in its arguments (also inside one argument that
// holds several words, as on Linux where the options arrive as one argument):
//   -sleep-ms=N   wait N ms before ending
//   -until=PATH   wait until the file PATH exists (at most ten minutes) before ending
//   -exit=N       end with status N
//   -crash        end abnormally (abort) instead
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace {

// Keeps the program above the launcher's minimum executable size (64 KiB), so the
// tests may also use it where a plausible launcher build is needed.
volatile const unsigned char kPadding[80 * 1024] = {1};

void append(const std::filesystem::path& log, const std::string& line) {
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kest::platform::command_line_args(argc, argv);
  std::filesystem::path log = "fake-client.log";
  if (auto env = kest::platform::get_env("KEST_FAKE_CLIENT_LOG"); env && !env->empty()) log = kest::u8path(*env);

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  append(log, "begin");
  append(log, "program=" + kest::path_utf8(kest::platform::executable_path()));
  append(log, "cwd=" + kest::path_utf8(cwd));
  int exit_status = kPadding[0] - 1;  // 0
  int sleep_ms = 0;
  std::string until;
  bool crash = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    append(log, "arg=" + args[i]);
    std::istringstream words(args[i]);
    for (std::string w; words >> w;) {
      if (w.rfind("-sleep-ms=", 0) == 0) sleep_ms = std::atoi(w.c_str() + 10);
      if (w.rfind("-exit=", 0) == 0) exit_status = std::atoi(w.c_str() + 6);
      if (w.rfind("-until=", 0) == 0) until = w.substr(7);
      if (w == "-crash") crash = true;
    }
  }
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  for (int i = 0; !until.empty() && i < 12000; ++i) {
    std::error_code missing;
    if (std::filesystem::exists(kest::u8path(until), missing)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (crash) std::abort();
  append(log, "end");
  return exit_status;
}
