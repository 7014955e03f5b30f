// Readers and writers of the enrolment request and reply.

#include "agent/config/enrollment_messages.h"

#include "shared/wire/one_pass.h"
#include "shared/wire/writer.h"

namespace jorv::wire {

SecretString Codec<SecretString>::read(Value& v) {
  if (!v.is_string()) throw_decode(err::invalid_type(describe_found(v), "a string"));
  std::string& buffered = v.as_string();
  SecretString out{std::string(buffered)};
  secure_wipe(buffered.data(), buffered.size());
  return out;
}

}  // namespace jorv::wire

namespace jorv {

SecretString redeem_request_json(const RedeemRequest& request) {
  std::string body;
  // Sized once up front so that no reallocation leaves a copy of the code behind.
  body.reserve(wire::kInitialMessageBuffer + request.code.size() * 6 + request.hostname.size() * 6 +
               request.os_version.size() * 6 + request.agent_version.size() * 6 + request.support_mode.size() * 6);
  {
    wire::Writer w(body);
    wire::ObjectWriter ow(w);
    wire::write_record_fields(ow, request);
  }
  return SecretString(std::move(body));
}

Expected<RedeemResponse, wire::DecodeError> parse_redeem_response(std::string_view body) {
  return wire::decode_record_one_pass<RedeemResponse>(body);
}

void write_redeem_response(std::string& out, const RedeemResponse& response) {
  wire::Writer w(out);
  wire::Codec<RedeemResponse>::write(w, response);
}

std::string redeem_response_debug_string(const RedeemResponse& response) { return wire::to_debug_string(response); }

}  // namespace jorv
