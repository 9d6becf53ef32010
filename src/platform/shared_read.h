// A file opened for reading while other processes may keep reading, writing and
// deleting it (on Windows: shared for read, write and delete).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace kest::platform {

class SharedReadFile {
 public:
  // The error is the system's error text.
  static Result<SharedReadFile> open(const std::filesystem::path& file);

  SharedReadFile(SharedReadFile&& other) noexcept;
  SharedReadFile& operator=(SharedReadFile&& other) noexcept;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;
  ~SharedReadFile();

  // Reads up to `size` bytes from the current position: the count read, 0 at the
  // end of the file. The error is the system's error text.
  Result<std::size_t> read(void* buffer, std::size_t size);

  // The file descriptor or HANDLE, for the platform layer's own use.
  std::intptr_t native_handle() const { return handle_; }

 private:
  explicit SharedReadFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE; -1 when closed
};

}  // namespace kest::platform
