#include "server_status/status_poll.h"

#include <string>
#include <utility>

namespace kest {

ServerStatusSnapshot poll_servers(const StatusPollConfig& config) {
  ServerStatusSnapshot snapshot;
  for (std::size_t i = 0; i < GAME_SERVERS.size(); ++i)
    snapshot.cards[i] = query_server(std::string(GAME_SERVERS[i].name), config.query_ports[i], config.query);
  return snapshot;
}

void send_server_status(StatusSender sender, const StatusPollConfig& config) {
  // A closed window drops the snapshot; nobody waits for this thread.
  (void)sender.send(poll_servers(config));
}

void run_status_poll(StatusSender sender) { send_server_status(std::move(sender), StatusPollConfig{}); }

}  // namespace kest
