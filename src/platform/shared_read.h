// A file opened for reading while other processes may keep reading, writing and
// deleting it (on Windows: shared for read, write and delete).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "platform/unique_handle.h"

namespace kest::platform {

class SharedReadFile {
 public:
  // The error is the system's error text.
  static Result<SharedReadFile> open(const std::filesystem::path& file);

  // Reads up to `size` bytes from the current position: the count read, 0 at the
  // end of the file. The error is the system's error text.
  Result<std::size_t> read(void* buffer, std::size_t size);

  // Reads up to `size` bytes at `offset` without using or moving the current
  // position, so several threads may read one file at once: the count read, 0
  // at or past the end of the file. The error is the system's error text.
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);

  // The file's current length in bytes. The error is the system's error text.
  Result<std::uint64_t> size() const;

  // The file descriptor or HANDLE, for the platform layer's own use.
  std::intptr_t native_handle() const { return handle_.get(); }

 private:
  friend class OpenFolder;  // OpenFolder::open_file opens one relative to a folder

  explicit SharedReadFile(std::intptr_t handle) : handle_(handle) {}
  FileHandle handle_;
};

}  // namespace kest::platform
