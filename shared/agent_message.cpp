/*
 * Builds the AgentMessage codec and wraps it in plain functions. Encoding and decoding pass
 * straight to the wire templates, while the tag and name functions look at the kind the variant
 * holds.
 */
#include "shared/agent_message.h"

namespace jorv::wire {

// These definitions match the extern template lines in the header; without them, callers would
// fail to link.
template Expected<AgentMessage, DecodeError> decode_tagged<AgentMessage>(std::string_view);
template void encode_tagged<AgentMessage>(std::string&, const AgentMessage&);

}  // namespace jorv::wire

namespace jorv {

// Stops the build when a kind is added or removed unnoticed. It checks the count, not the order.
static_assert(std::variant_size_v<AgentMessage> == 39);

void serialize_agent_message(std::string& out, const AgentMessage& msg) { wire::encode_tagged(out, msg); }

std::string encode_agent_message(const AgentMessage& msg) {
  std::string out;
  // Saves regrowth for usual messages; a longer one still grows the string.
  out.reserve(wire::kInitialMessageBuffer);
  wire::encode_tagged(out, msg);
  return out;
}

Expected<AgentMessage, wire::DecodeError> decode_agent_message(std::string_view text) {
  return wire::decode_tagged<AgentMessage>(text);
}

void debug_agent_message(std::string& out, const AgentMessage& msg) { wire::Codec<AgentMessage>::debug(out, msg); }

std::string agent_message_debug_string(const AgentMessage& msg) {
  std::string out;
  debug_agent_message(out, msg);
  return out;
}

std::string_view agent_message_tag(const AgentMessage& msg) { return wire::tag_of(msg); }

std::string_view agent_message_name(const AgentMessage& msg) {
  // The name is a static member, so only the type matters; decay_t strips the const reference to
  // reach it.
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::wire_name; }, msg);
}

}  // namespace jorv
