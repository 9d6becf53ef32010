/*
 * Keeps a single launcher running per lock name and lets a second one ask the first to come
 * forward. An flock on a .lock file decides who is first. The holder then runs a
 * BringForwardListener, whose thread accepts connections on a .sock file in the same folder. A
 * later launcher merely connects, which adds to g_requests and calls the registered waker, and the
 * window collects the request with take_bring_forward_request. The lock must be held before the
 * listener is built, because its constructor removes whatever socket file it finds.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/posix/lock_folder.h"
#include "platform/process.h"

namespace kest::platform {

namespace posix {

std::filesystem::path lock_folder() {
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) return *runtime;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace posix

namespace {

using posix::lock_folder;

// The socket's address; nullopt when the path does not fit sun_path.
std::optional<sockaddr_un> socket_address(const std::string& lock_name) {
  const std::string path = (lock_folder() / (lock_name + ".sock")).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL has to fit too: with the 108-byte sun_path of Linux, 107 characters is the
  // longest path accepted.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

std::atomic<int> g_requests{0};
// Held while the waker runs, so once set_bring_forward_waker returns, the previous waker is no
// longer running. A waker that calls set_bring_forward_waker itself would deadlock.
std::mutex g_waker_mutex;
void (*g_waker)() = nullptr;

void wake_window() {
  std::lock_guard<std::mutex> lock(g_waker_mutex);
  if (g_waker != nullptr) g_waker();
}

}  // namespace

LockResult create_instance_lock(const std::string& name) {
  const std::string file = (lock_folder() / (name + ".lock")).string();

  LockResult result;
  // Close-on-exec keeps a program started by the launcher from inheriting the descriptor and
  // holding the lock after the launcher has ended.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.outcome = LockOutcome::Failed;
    result.error_code = static_cast<std::uint32_t>(errno);
    return result;
  }
  // The kernel drops an flock when its last descriptor closes, even after a crash, so a leftover
  // .lock file blocks nobody. LOCK_NB makes a held lock return EWOULDBLOCK at once instead of
  // waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    result.outcome = LockOutcome::Created;
    result.lock = InstanceLock(fd);
    return result;
  }
  // Saved first, since close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    result.outcome = LockOutcome::Exists;
  } else {
    result.outcome = LockOutcome::Failed;
    result.error_code = static_cast<std::uint32_t>(err);
  }
  return result;
}

struct BringForwardListener::State {
  int listener = -1;
  int stop_pipe[2] = {-1, -1};
  std::string path;
  dev_t device = 0;  // the socket file this listener made
  ino_t inode = 0;
  std::thread thread;

  // Each connection is one request; nothing is read from it.
  void serve() {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop pipe is looked at first, so shutdown wins over connections still queued.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
          ::close(peer);
          // Counted before the wake, so that the woken window already finds the request.
          g_requests.fetch_add(1);
          wake_window();
        }
      }
    }
  }
};

BringForwardListener::BringForwardListener(const std::string& name) {
  const auto address = socket_address(name);
  if (!address) return;
  auto state = std::make_unique<State>();
  state->path = address->sun_path;
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return;
  ::unlink(state->path.c_str());  // this process holds the lock: a socket file there is stale
  if (::bind(state->listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(state->listener, 4) != 0 || ::pipe2(state->stop_pipe, O_CLOEXEC) != 0) {
    ::close(state->listener);
    // Ends that pipe2 never opened are still -1 and are skipped.
    for (int fd : state->stop_pipe)
      if (fd >= 0) ::close(fd);
    return;
  }
  // Asks by path, because fstat on the descriptor would describe the socket and not its file in
  // the folder.
  if (struct stat made{}; ::stat(state->path.c_str(), &made) == 0) {
    state->device = made.st_dev;
    state->inode = made.st_ino;
  }
  // The State stays at the same heap address when state_ takes it over, so the thread's raw
  // pointer remains valid until the destructor joins.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->serve(); });
  state_ = std::move(state);
}

BringForwardListener::~BringForwardListener() {
  if (!state_) return;
  const char stop = 1;
  (void)::write(state_->stop_pipe[1], &stop, 1);
  // The descriptors may close only after the join, as the thread polls them until it sees the stop
  // byte.
  state_->thread.join();
  ::close(state_->listener);
  ::close(state_->stop_pipe[0]);
  ::close(state_->stop_pipe[1]);
  // The socket file goes only while it is still ours: a launcher this one restarted
  // into after a self-update has made its own under the same name.
  if (struct stat now{}; ::stat(state_->path.c_str(), &now) == 0 && now.st_dev == state_->device &&
                         now.st_ino == state_->inode)
    ::unlink(state_->path.c_str());
}

bool BringForwardListener::listening() const { return state_ != nullptr; }

bool bring_forward_running_instance(const std::string& lock_name, const std::string&, std::span<const std::string>) {
  const auto address = socket_address(lock_name);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Success means the connection was queued at a live listener, not that its window has reacted. A
  // stale socket file refuses it, giving false.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  ::close(fd);
  return connected;
}

// Merges waiting requests: after three connections the first call returns true and the next false.
bool take_bring_forward_request() { return g_requests.exchange(0) > 0; }

void set_bring_forward_waker(void (*wake)()) {
  std::lock_guard<std::mutex> lock(g_waker_mutex);
  g_waker = wake;
}

}  // namespace kest::platform
