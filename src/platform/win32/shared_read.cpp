#include "platform/shared_read.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/process.h"

namespace kest::platform {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<SharedReadFile> SharedReadFile::open(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(system_error_text(GetLastError()));
  return SharedReadFile(reinterpret_cast<std::intptr_t>(h));
}

Result<std::size_t> SharedReadFile::read(void* buffer, std::size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_.get()), buffer, want, &got, nullptr)) return fail(system_error_text(GetLastError()));
  return static_cast<std::size_t>(got);
}

}  // namespace kest::platform
