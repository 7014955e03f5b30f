/*
 * Puts plain functions in front of the tagged codec for ServerMessage, so the templates that cover
 * the whole variant are instantiated here and callers need not do it.
 */
#include "shared/server_message.h"

#include "shared/wire/tagged.h"

namespace jorv {

Expected<ServerMessage, wire::DecodeError> decode_server_message(std::string_view text) {
  return wire::decode_tagged<ServerMessage>(text);
}

void serialize_server_message(std::string& out, const ServerMessage& msg) { wire::encode_tagged(out, msg); }

std::string server_message_to_json_bytes(const ServerMessage& msg) { return wire::encode_tagged(msg); }

void debug_server_message(std::string& out, const ServerMessage& msg) { wire::Codec<ServerMessage>::debug(out, msg); }

std::string server_message_debug_string(const ServerMessage& msg) {
  std::string out;
  debug_server_message(out, msg);
  return out;
}

std::string_view server_message_tag(const ServerMessage& msg) { return wire::tag_of(msg); }

// The visitor is instantiated for every alternative, so a new kind without a wire_name fails to
// compile here.
std::string_view server_message_name(const ServerMessage& msg) {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::wire_name; }, msg);
}

}  // namespace jorv
