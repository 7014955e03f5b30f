#pragma once

// The enrolment exchange: the request the agent posts to redeem a code, and the identity the
// server answers with. Both are plain records; the request is only written, the reply only read.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/base/secret.h"
#include "shared/expected.h"
#include "shared/records/os_family.h"
#include "shared/wire/codec.h"
#include "shared/wire/decode_error.h"

namespace jorv::wire {

// A secret text on the wire: read from a JSON string (the buffered copy is wiped), written in the
// clear, and never shown in the diagnostic form.
template <>
struct Codec<SecretString> {
  static constexpr bool scalar = true;
  static std::string expecting() { return "a string"; }
  static void write(Writer& w, const SecretString& v) { w.string(v.expose()); }
  static SecretString read(Value& v);
  static void debug(std::string& out, const SecretString&) { out += "<redacted>"; }
};

}  // namespace jorv::wire

namespace jorv {

struct RedeemRequest {
  SecretString code;
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  std::string support_mode;

  static constexpr std::string_view wire_name = "RedeemRequest";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("code", &RedeemRequest::code).redacted(),
                      field("hostname", &RedeemRequest::hostname),
                      field("os", &RedeemRequest::os),
                      field("os_version", &RedeemRequest::os_version),
                      field("agent_version", &RedeemRequest::agent_version),
                      field("support_mode", &RedeemRequest::support_mode)};
  }
};

struct RedeemResponse {
  std::string device_id;
  SecretString device_token;
  uint64_t heartbeat_interval_secs = 0;

  static constexpr std::string_view wire_name = "RedeemResponse";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("device_id", &RedeemResponse::device_id),
                      field("device_token", &RedeemResponse::device_token).redacted(),
                      field("heartbeat_interval_secs", &RedeemResponse::heartbeat_interval_secs)};
  }
};

// The request body: one line of compact JSON. It holds the enrolment code, so it is a secret.
SecretString redeem_request_json(const RedeemRequest& request);

// Reads the reply in one pass; every fault carries its position and the first in text order wins.
Expected<RedeemResponse, wire::DecodeError> parse_redeem_response(std::string_view body);

// The reply's compact JSON (token in the clear: for tools only) and its diagnostic form (token
// redacted).
void write_redeem_response(std::string& out, const RedeemResponse& response);
std::string redeem_response_debug_string(const RedeemResponse& response);

}  // namespace jorv
