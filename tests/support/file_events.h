// What the system saw happen to the files of folders (Linux inotify): the
// names and kinds of events, in order. For tests that must tell how often a
// file was opened or put in place, which the file itself cannot show.
#pragma once

#ifdef __linux__

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kest::test {

class FileEvents {
 public:
  struct Event {
    std::string name;    // the file's name within its folder
    std::uint32_t mask;  // IN_* bits
  };

  // Watches `folders` (not their subfolders) for the IN_* events in `mask`.
  FileEvents(const std::vector<std::filesystem::path>& folders, std::uint32_t mask);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The events with a name since the last call, in the order they came.
  std::vector<Event> take();

 private:
  int fd_ = -1;
};

}  // namespace kest::test

#endif
