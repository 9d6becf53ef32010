#include "platform/process.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kest::platform {

std::vector<std::string> command_line_args(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void write_stderr(std::string_view text) { write_fd(STDERR_FILENO, text); }

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }

std::optional<std::string> read_password(std::string_view prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  termios saved{};
  const bool terminal = ::tcgetattr(tty, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    (void)::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  std::string line;
  bool ended = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line += c;
  }
  if (terminal) (void)::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  if (!ended) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string system_error_text(std::uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

ErrorCode system_error_code(std::uint32_t code) { return errno_error_code(static_cast<int>(code)); }

std::optional<std::uint64_t> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

void return_large_blocks_promptly() {
#if defined(__GLIBC__)
  // glibc serves blocks from this size up with mappings of their own, unmapped
  // when freed. Left alone it raises the size to that of the largest block freed
  // so far, and from then on pictures come from the heap, which keeps its size.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  // Fixing that size also fixes the heap's trim threshold at 128 KiB, and a window
  // that frees and takes back a few hundred kilobytes at the heap's top each frame
  // (vertex data) would then shrink and grow the heap every frame: page faults and
  // cross-core flushes while the background fades. What a frame takes back stays.
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
}

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kest::platform
