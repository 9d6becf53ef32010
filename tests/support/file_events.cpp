/*
 * Collects named inotify events through one non-blocking descriptor that the constructor opens,
 * take() drains and the destructor closes.
 */
#include "support/file_events.h"

#ifdef __linux__

#include <sys/inotify.h>
#include <unistd.h>

namespace kest::test {

FileEvents::FileEvents(const std::vector<std::filesystem::path>& folders, std::uint32_t mask) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  for (const auto& folder : folders) {
    // One folder that cannot be watched gives up the whole object, so ok() means all are watched.
    if (inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileEvents::~FileEvents() {
  if (fd_ >= 0) close(fd_);
}

std::vector<FileEvents::Event> FileEvents::take() {
  std::vector<Event> out;
  alignas(inotify_event) char buf[65536];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    // An empty queue gives -1 here, which ends the call instead of blocking it.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0) out.push_back(Event{e->name, e->mask});
      // Records vary in length: the header, then len bytes of padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return out;
}

}  // namespace kest::test

#endif
