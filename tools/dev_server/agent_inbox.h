#pragma once

// What the server does with each text an agent sends on its WebSocket: decodes it (an undecodable
// text is reported and skipped), answers a hello (a welcome followed by the --commands lines, or a
// rejection), then passes the message through the recorders of its kind (recorders.h) and prints
// it as one JSON line unless a recorder printed it.
//
// Used on the I/O thread; holds references to what main owns for the whole run.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dev_server/recorders.h"

namespace jorv::dev_server {

class Enrolment;

class AgentInbox {
 public:
  AgentInbox(const Enrolment& enrolment, std::vector<std::string> commands, std::span<const Recorder> recorders)
      : enrolment_(enrolment), commands_(std::move(commands)), recorders_(recorders) {}

  // One text from the agent called `agent_name` ("agent 3"); `reply` queues a text for that agent.
  void receive(std::string_view agent_name, std::string_view text, const std::function<void(std::string)>& reply) const;

 private:
  const Enrolment& enrolment_;
  std::vector<std::string> commands_;
  std::span<const Recorder> recorders_;
};

}  // namespace jorv::dev_server
