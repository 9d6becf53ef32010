// evict FOLDER...: drops the page cache of every file under the folders
// (posix_fadvise POSIX_FADV_DONTNEED), so that the next reading comes from the
// disk as after a reboot. Files must be clean (written back): run sync first.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  unsigned long files = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
      ++files;
    }
    if (ec) {
      std::fprintf(stderr, "evict: %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  return files > 0 ? 0 : 1;
}
