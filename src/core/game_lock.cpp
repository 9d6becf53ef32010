/*
 * Turns a folder's path into a fixed-length lock name and asks the platform whether that lock is
 * held. Whoever takes the lock must get the same name, so a change to the key or the hash would
 * make a running game look stopped.
 */
#include "core/game_lock.h"

#include <cstdint>
#include <system_error>

#include "common/text_case.h"
#include "platform/game_lock.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

std::string folder_key(const fs::path& game_folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(game_folder, ec);
  // Without an absolute form the path is used as given.
  if (ec) absolute = game_folder;
  const std::u8string generic = absolute.lexically_normal().generic_u8string();
  std::string key(reinterpret_cast<const char*>(generic.data()), generic.size());
  for (char& c : key)
    if (c == '\\') c = '/';
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return lower_case_text(key);
}

}  // namespace

std::string game_lock_name(const fs::path& game_folder) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : folder_key(game_folder)) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "kest-game-";
  // Highest four bits first, from shift 60 down to 0, so leading zeros stay and there are always
  // 16 digits.
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(hash >> shift) & 0xf];
  return name;
}

bool game_runs_in(const fs::path& game_folder) {
  return platform::probe_game_lock(game_lock_name(game_folder)) == platform::GameLockState::Held;
}

}  // namespace kest
