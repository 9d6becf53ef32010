// Helpers shared by the tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kest::test {

// A fresh folder under the system temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object
// and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A Windows build running under Wine (its ntdll names its version). Only for
// what Wine's emulation of a system library does differently from Windows.
bool running_under_wine();

// A folder below `root` whose path is at least `length` characters long (UTF-16
// units on Windows): names with Cyrillic letters and spaces, as a player's
// library may have, past Windows' 260-character limit. Nothing is created.
std::filesystem::path long_folder(const std::filesystem::path& root, std::size_t length = 300);

// Whole files, at any path length.
std::string read_file(const std::filesystem::path& p);
// "prefix" followed by the number.
std::string numbered(const char* prefix, std::size_t n);
// `n` pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A symbolic link at `link` to the folder (or, not `folder`, the file)
// `target`; on Windows what mklink /D makes, whose unprivileged form needs
// developer mode. A system that makes none says why ("this system makes no
// link here: …"; Wine 8 reports success and makes nothing).
Status make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder = true);

}  // namespace kest::test
