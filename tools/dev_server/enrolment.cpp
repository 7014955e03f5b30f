// Redeeming enrolment codes and answering hellos.

#include "tools/dev_server/enrolment.h"

#include <cstdint>
#include <string_view>

#include "shared/wire/parser.h"
#include "shared/wire/timestamp.h"
#include "shared/wire/writer.h"
#include "tools/dev_server/output.h"
#include "tools/dev_server/random_hex.h"

namespace jorv::dev_server {
namespace {

// Hands out device tokens for one-shot codes and later checks them in hellos. redeem takes a code
// out of unused_codes_ and stores a new token under a new device id in tokens_; answer looks the
// hello up in that same map. A configured fault cuts redeem short before it reads the request, so
// neither set changes.
constexpr uint64_t kHeartbeatIntervalSecs = 30;

// The "code" member of a JSON object, if the body is one and holds it as a string.
std::optional<std::string> code_of(std::string_view body) {
  // expect_end refuses text after the first value. A decode failure is swallowed and ends as
  // nullopt, like a body without a string code, so redeem answers 400 for both.
  try {
    jorv::wire::Parser p(body);
    jorv::wire::Value v = p.parse_value();
    p.expect_end();
    if (!v.is_object()) return std::nullopt;
    for (auto& m : v.as_object())
      if (m.key == "code" && m.value.is_string()) return m.value.as_string();
  } catch (const jorv::wire::DecodeFailure&) {
  }
  return std::nullopt;
}

std::string welcome_json(const std::string& device_id) {
  std::string body;
  jorv::wire::Writer w(body);
  {
    // The inner block ends the ObjectWriter's life before body is returned.
    jorv::wire::ObjectWriter ow(w);
    ow.key("type").string("welcome");
    ow.key("device_id").string(device_id);
    ow.key("server_version").string("dev-server");
    ow.key("server_time").string(jorv::wire::format_timestamp(jorv::wire::Timestamp::now()));
    ow.key("heartbeat_interval_secs").u64(kHeartbeatIntervalSecs);
  }
  return body;
}

std::string rejected_json(std::string_view reason) {
  std::string body;
  jorv::wire::Writer w(body);
  {
    jorv::wire::ObjectWriter ow(w);
    ow.key("type").string("rejected");
    ow.key("reason").string(reason);
  }
  return body;
}

}  // namespace

std::optional<HttpResponse> Enrolment::redeem(const HttpRequest& req) {
  if (fault_ == RedeemFault::NoAnswer) {
    say("redeem request held without an answer");
    return std::nullopt;
  }
  if (fault_ == RedeemFault::MalformedReply) {
    say("redeem answered with a malformed reply");
    // The JSON stops where the token's value would begin, so the client gets status 200 with a
    // body it cannot parse.
    return HttpResponse{200, "application/json", R"({"device_id":"dev-malformed","device_token":)"};
  }
  const auto code = code_of(req.body);
  if (!code) return error_response(400, "request body must be a JSON object with a code");
  // Erasing both checks and spends the code: the first request removes one entry, and a repeat
  // removes none and gets 403.
  if (unused_codes_.erase(*code) == 0) {
    say("redeem refused an unknown or used code");
    return error_response(403, "invalid or already used enrollment code");
  }
  const std::string device_id = "dev-" + random_hex(8);
  const std::string token = random_hex(32);
  // Stored before the response is built, so a hello with this id and token will match.
  tokens_[device_id] = token;
  say("redeemed a code for device " + device_id);

  HttpResponse res;
  jorv::wire::Writer w(res.body);
  {
    jorv::wire::ObjectWriter ow(w);
    ow.key("device_id").string(device_id);
    ow.key("device_token").string(token);
    ow.key("heartbeat_interval_secs").u64(kHeartbeatIntervalSecs);
  }
  return res;
}

Enrolment::HelloAnswer Enrolment::answer(const agent_msg::Hello& hello) const {
  const auto known = tokens_.find(hello.device_id);
  // The end check must come before known is dereferenced. With trust_any_agent_ set the lookup
  // result is ignored, and the welcome repeats whatever device id the agent sent.
  if (trust_any_agent_ || (known != tokens_.end() && known->second == hello.device_token))
    return {true, welcome_json(hello.device_id)};
  return {false, rejected_json("unknown device or token")};
}

}  // namespace jorv::dev_server
