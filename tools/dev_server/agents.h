#pragma once

// The agents connected to "/api/agents/connect" at any moment, for every feature to reach: a
// directive, a recorder or a route may send them texts or end their connections. Each feature is
// handed this registry when it is made; the server adds and removes connections as they come and
// go.
//
// Used on the I/O thread only (and by main before the server runs, when it is empty).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace jorv::dev_server {

// One agent's WebSocket as the rest of the server sees it; the server implements it.
class AgentConnection {
 public:
  virtual ~AgentConnection() = default;
  // Queued behind whatever the connection still has to send.
  virtual void send(std::string text) = 0;
  // A close frame once the queue is sent.
  virtual void close() = 0;
  // The TCP connection reset at once, without a close frame, as a lost network path looks.
  virtual void drop() = 0;
};

class Agents {
 public:
  std::size_t count() const { return connections_.size(); }
  void send_to_all(const std::string& text);
  void close_all();
  void drop_all();

  // For the server: a new connection's number (1, 2, ...), and its end.
  uint64_t add(std::shared_ptr<AgentConnection> connection);
  void remove(uint64_t id) { connections_.erase(id); }

 private:
  std::map<uint64_t, std::shared_ptr<AgentConnection>> connections_;
  uint64_t next_id_ = 1;
};

}  // namespace jorv::dev_server
