// A file written from the start (created or truncated), with the system's error
// texts. Writes go straight to the system, without a library buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "platform/shared_read.h"
#include "platform/unique_handle.h"

namespace kest::platform {

class OutputFile {
 public:
  // Creates the file or truncates an existing one. The error is the system's text.
  static Result<OutputFile> create(const std::filesystem::path& file);
  // Opens an existing file for writing after its last byte.
  static Result<OutputFile> open_end(const std::filesystem::path& file);

  // Writes every byte or fails with the system's text.
  Status write_all(const void* data, std::size_t size);
  // Appends the rest of `source` and gives the count of bytes copied. Where the
  // system can copy between files itself the bytes never pass through this
  // process; otherwise they go through a buffer of `buffer_size` bytes. A read or
  // write failure gives the system's text.
  Result<std::uint64_t> append_from(SharedReadFile& source, std::size_t buffer_size);
  // Hands buffered data to the system (no disk flush is forced). Errors ignored.
  void flush();
  // Writes the file's data through to the disk (fsync, FlushFileBuffers). The
  // error is the system's text.
  Status sync();
  void close() { handle_.reset(); }

 private:
  friend class OpenFolder;  // OpenFolder::create_file makes one, and renames it through its handle

  Result<std::uint64_t> append_through_buffer(SharedReadFile& source, std::size_t buffer_size, std::uint64_t copied);

  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  FileHandle handle_;
};

}  // namespace kest::platform
