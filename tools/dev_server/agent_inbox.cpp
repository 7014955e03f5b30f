// Decoding, greeting and recording what agents send.

#include "tools/dev_server/agent_inbox.h"

#include <variant>

#include "shared/agent_message.h"
#include "tools/dev_server/enrolment.h"
#include "tools/dev_server/output.h"

namespace jorv::dev_server {
namespace {

// Through every recorder of the message's kind, then its JSON line unless one printed it.
void record(std::span<const Recorder> recorders, AgentMessage& msg) {
  const std::string_view kind = agent_message_tag(msg);
  void* held = std::visit([](auto& m) -> void* { return &m; }, msg);
  for (const auto& r : recorders)
    if (r.kind() == kind && r.record(held) == Recorded::Printed) return;
  say(encode_agent_message(msg));
}

}  // namespace

void AgentInbox::receive(std::string_view agent_name, std::string_view text,
                         const std::function<void(std::string)>& reply) const {
  auto msg = decode_agent_message(text);
  if (!msg) {
    say("dev-server: " + std::string(agent_name) + " sent an undecodable message of " + std::to_string(text.size()) +
        " bytes: " + msg.error().text());
    return;
  }
  if (const auto* hello = std::get_if<agent_msg::Hello>(&*msg)) {
    auto answer = enrolment_.answer(*hello);
    reply(std::move(answer.text));
    if (answer.welcomed)
      for (const auto& c : commands_) reply(c);
  }
  record(recorders_, *msg);
}

}  // namespace jorv::dev_server
