// The registry of connected agents.

#include "tools/dev_server/agents.h"

#include <vector>

namespace jorv::dev_server {
namespace {

// Copied first: ending a connection must not disturb the walk over the agents.
std::vector<std::shared_ptr<AgentConnection>> snapshot(const std::map<uint64_t, std::shared_ptr<AgentConnection>>& all) {
  std::vector<std::shared_ptr<AgentConnection>> out;
  for (const auto& [id, connection] : all) out.push_back(connection);
  return out;
}

}  // namespace

void Agents::send_to_all(const std::string& text) {
  for (auto& [id, connection] : connections_) connection->send(text);
}

void Agents::close_all() {
  for (auto& connection : snapshot(connections_)) connection->close();
}

void Agents::drop_all() {
  for (auto& connection : snapshot(connections_)) connection->drop();
}

uint64_t Agents::add(std::shared_ptr<AgentConnection> connection) {
  const uint64_t id = next_id_++;
  connections_[id] = std::move(connection);
  return id;
}

}  // namespace jorv::dev_server
