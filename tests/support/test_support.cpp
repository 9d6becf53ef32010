/*
 * Gives tests repeatable bytes, temporary folders, scoped environment variables, whole-file
 * reading and writing, and symbolic links. TempDir and ScopedEnv undo their work in their
 * destructors, so the order in which a test declares them decides the order of cleanup. File calls
 * pass paths through for_file_calls in several places, because long_folder() makes paths of a
 * length that plain Windows calls refuse.
 */
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/links.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kest::test {

// The same seed gives the same bytes on every run, so a test can make its expected content again
// instead of keeping it.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    // The last round copies only what is left: for n = 10 the second one takes 2 of the 8 bytes.
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("kest-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // A name already taken returns false without an error, so the loop draws another; a folder
    // that existed before is never adopted, and so never deleted by the destructor.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

namespace {

// What a test left read-only (Windows deletes no such file) or closed to its
// owner, opened again.
void open_up(const std::filesystem::path& path) {
  const auto kind = platform::path_kind(path);
  if (!kind || (*kind != platform::PathKind::File && *kind != platform::PathKind::Folder)) return;
  const bool folder = *kind == platform::PathKind::Folder;
  std::error_code ec;
  // Permissions are added before the folder is listed, since a closed folder cannot be read.
  // Errors are ignored here: the second removal simply gets as far as it can.
  std::filesystem::permissions(platform::for_file_calls(path),
                               folder ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add, ec);
  if (!folder) return;
  if (auto held = platform::list_folder(path))
    for (const auto& item : *held) open_up(item);
}

}  // namespace

// Through the platform's own walk: the runtime's (std::filesystem::remove_all)
// cannot list a folder of 260 characters or more on Windows.
TempDir::~TempDir() {
  // Permissions are touched only when the plain removal fails.
  if (platform::remove_tree(path_)) return;
  open_up(path_);
  (void)platform::remove_tree(path_);
}

// The old value is read before the new one is set. Objects for the same variable must end in
// reverse order, or an outer value comes back too early.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::get_env(name_.c_str())) {
  platform::set_env(name_.c_str(), value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_.c_str(), old_); }

bool running_under_wine() {
#ifdef _WIN32
  // Wine's own ntdll exports this function; the one in Windows does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string numbered(const char* prefix, std::size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::filesystem::path long_folder(const std::filesystem::path& root, std::size_t length) {
  std::filesystem::path folder = root;
  // The length is counted in native units, UTF-16 on Windows and bytes on Linux, where a Cyrillic
  // letter takes two, so Linux needs fewer levels. A root already long enough comes back
  // unchanged, and nothing is created on disk.
  for (int i = 1; folder.native().size() < length; ++i) folder /= u8path("Папка с играми " + std::to_string(i) + " — KEST RUST");
  return folder;
}

// A file that cannot be opened reads as an empty string, so callers that care must check that it
// exists, as HoldsBytes does.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(platform::for_file_calls(p), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(platform::for_file_calls(p), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path_utf8(p));
}

Status make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
#ifdef _WIN32
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return fail("this system makes no link here: " + platform::system_error_text(GetLastError()));
  const DWORD attributes = GetFileAttributesW(link.c_str());
  // GetFileAttributesW describes the link itself, not its target, so a real link shows the reparse
  // point even when the target is missing.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail("this system makes no link here: CreateSymbolicLinkW succeeded and made none");
  return {};
#else
  std::error_code ec;
  if (folder) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  if (ec) return fail("this system makes no link here: " + ec.message());
  return {};
#endif
}

}  // namespace kest::test
