// The two message kinds of the worker channels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/channel.h"

namespace kest {

enum class Stage : std::uint8_t {
  CheckingClient = 0,
  DownloadingUpdate = 1,
  PreparingFiles = 2,
  VerifyingFiles = 3,
  ReadyToPlay = 4,
};

struct RunProgress {
  std::string status = "Проверка клиента";
  std::optional<std::string> error;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t files_updated = 0;
  bool finished = false;
  std::uint8_t percent = 0;
  Stage stage = Stage::CheckingClient;
  // The run stopped on the player's cancel (set on its finishing record only):
  // not an error; the window says so in the player's language.
  bool cancelled = false;
  // Files the run found missing or different and did not put in place (set on
  // its finishing record): a game the player should not start yet.
  std::uint64_t files_to_fetch = 0;

  bool operator==(const RunProgress&) const = default;
};

struct ServerCard {
  std::optional<std::uint64_t> players;
  std::optional<std::uint64_t> max_players;
  std::string name;
  std::optional<std::uint32_t> ping_ms;

  bool operator==(const ServerCard&) const = default;
};

// The card of "MAIN", then the card of "COMBAT".
struct ServerStatusSnapshot {
  std::array<ServerCard, 2> cards{ServerCard{{}, {}, "MAIN", {}}, ServerCard{{}, {}, "COMBAT", {}}};

  bool operator==(const ServerStatusSnapshot&) const = default;
};

using ProgressSender = Sender<RunProgress>;
using ProgressReceiver = Receiver<RunProgress>;
using StatusSender = Sender<ServerStatusSnapshot>;
using StatusReceiver = Receiver<ServerStatusSnapshot>;

}  // namespace kest
