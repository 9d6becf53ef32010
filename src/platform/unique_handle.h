// Ownership of one system handle: closed when its owner goes away, moved but
// never copied. The classes of this layer that wrap a file, a socket or another
// kernel object hold one of these instead of writing the moves by hand.
#pragma once

#include <cstdint>
#include <utility>

namespace kest::platform {

template <class Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value value) noexcept : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Value get() const noexcept { return value_; }
  bool valid() const noexcept { return value_ != Traits::none; }
  // Gives the handle up without closing it.
  Value release() noexcept { return std::exchange(value_, Traits::none); }
  // Closes the handle held (if any) and takes `value` instead.
  void reset(Value value = Traits::none) noexcept {
    const Value old = std::exchange(value_, value);
    if (old != Traits::none) Traits::close(old);
  }

 private:
  Value value_ = Traits::none;
};

// A file descriptor, or on Windows any handle closed by CloseHandle (files,
// mutexes). -1 (INVALID_HANDLE_VALUE) means none.
struct FileHandleTraits {
  using Value = std::intptr_t;
  static constexpr Value none = -1;
  static void close(Value handle) noexcept;
};

// A socket descriptor, or on Windows a SOCKET (INVALID_SOCKET is -1 here).
struct SocketHandleTraits {
  using Value = std::intptr_t;
  static constexpr Value none = -1;
  static void close(Value handle) noexcept;
};

using FileHandle = UniqueHandle<FileHandleTraits>;
using SocketHandle = UniqueHandle<SocketHandleTraits>;

}  // namespace kest::platform
