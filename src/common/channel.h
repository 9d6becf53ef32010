// Unbounded multi-producer channel. The receiving side sees "sender gone" once every
// sender has been dropped and the queue is empty; sends after the receiver is gone
// are dropped silently.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kest {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    detach();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiving end is gone (the value is dropped).
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

enum class RecvStatus { Value, Empty, Disconnected };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Never waits.
  RecvStatus try_recv(T& out) {
    std::lock_guard lock(core_->mutex);
    return take(out);
  }

  // Waits for a value; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    T out;
    if (take(out) == RecvStatus::Value) return out;
    return std::nullopt;
  }

 private:
  RecvStatus take(T& out) {
    if (!core_->queue.empty()) {
      out = std::move(core_->queue.front());
      core_->queue.pop_front();
      return RecvStatus::Value;
    }
    return core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
  }
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kest
