// Readers and writers of the desktop-helper request and reply lines.

#include "agent/desktop/macos_helper_messages.h"

#include <utility>

namespace jorv {

// The active alternative of the variant supplies the "type" tag from its `wire_tag`:
// QueryPermissions{} is written as {"type":"query_permissions"}.
void encode_helper_request(std::string& out, const HelperRequest& request) { wire::encode_tagged(out, request); }

void encode_helper_response(std::string& out, const HelperResponse& response) { wire::encode_tagged(out, response); }

// PermissionState is a plain struct, not one of the tagged variants, so it goes through its own
// codec and gets no "type" key.
void encode_permission_state(std::string& out, const PermissionState& state) {
  wire::Writer w(out);
  wire::Codec<PermissionState>::write(w, state);
}

Expected<HelperRequest, wire::DecodeError> decode_helper_request(std::string_view line) {
  return wire::decode_tagged<HelperRequest>(line);
}

Expected<HelperResponse, wire::DecodeError> decode_helper_response(std::string_view line) {
  return wire::decode_tagged<HelperResponse>(line);
}

// The codec reports a fault by throwing DecodeFailure. The catch turns it into a returned
// DecodeError, so callers handle it like the two line decoders; any other exception passes
// through.
Expected<PermissionState, wire::DecodeError> deserialize_permission_state(wire::Value value) {
  try {
    return wire::Codec<PermissionState>::read(value);
  } catch (wire::DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

std::string helper_request_debug_string(const HelperRequest& request) { return wire::to_debug_string(request); }

std::string helper_response_debug_string(const HelperResponse& response) { return wire::to_debug_string(response); }

std::string permission_state_debug_string(const PermissionState& state) { return wire::to_debug_string(state); }

}  // namespace jorv
