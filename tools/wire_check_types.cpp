/*
 * Maps the type names given on wire-check's command line to functions that decode one line of JSON
 * and write it back out. Each table row instantiates run_with for one message type, so the
 * differing decode, encode and debug functions all end up behind the single WireCheckRun
 * signature. The caller finds a row by name, then calls its function for each input line; the bool
 * result tells it whether the output string holds a message or an error text.
 */
#include "tools/wire_check_types.h"

#include <array>

#include "agent/config/enrollment_messages.h"
#include "agent/desktop/macos_helper_messages.h"
#include "shared/agent_message.h"
#include "shared/input_event.h"
#include "shared/server_message.h"

namespace jorv::tools {

namespace {

// Decodes with `decode` and answers with `encode` or `debug`; the heavy instantiations stay in
// the message modules.
template <auto decode, auto encode, auto debug>
bool run_with(std::string_view line, bool debug_form, std::string& out) {
  // The three functions are template arguments, not runtime ones, so every instantiation is a
  // plain function whose address fits in WireCheckType::run.
  auto decoded = decode(line);
  if (!decoded) {
    // The decoder's text goes out through the same string as a good result, so the false returned
    // next is the only thing that tells the two apart; wire-check prints "error " instead of "ok "
    // because of it.
    out = decoded.error().text();
    return false;
  }
  // The two forms hand over their text differently: debug returns a string that replaces what out
  // held, while encode is given out itself to write into. Pass an empty string, as wire-check does
  // by making a new one for each line.
  if (debug_form) out = debug(*decoded);
  else encode(out, *decoded);
  return true;
}

}  // namespace

std::span<const WireCheckType> wire_check_types() {
  // Static because the returned span, and the row pointer wire-check keeps while it reads its
  // input, refer to this array after the call ends. Keep the count in step with the rows: one too
  // high still compiles and adds a row with an empty name and a null run. Names must stay unique,
  // since wire-check's search doesn't stop at the first match and a later duplicate would win. The
  // usage text lists the names in this order.
  static const std::array<WireCheckType, 6> kTypes = {{
      {"server", &run_with<&decode_server_message, &serialize_server_message, &server_message_debug_string>},
      {"agent", &run_with<&decode_agent_message, &serialize_agent_message, &agent_message_debug_string>},
      {"helper-request", &run_with<&decode_helper_request, &encode_helper_request, &helper_request_debug_string>},
      {"helper-response", &run_with<&decode_helper_response, &encode_helper_response, &helper_response_debug_string>},
      {"input-event", &run_with<&decode_input_event, &write_input_event, &input_event_debug>},
      {"redeem-response", &run_with<&parse_redeem_response, &write_redeem_response, &redeem_response_debug_string>},
  }};
  return kTypes;
}

}  // namespace jorv::tools
