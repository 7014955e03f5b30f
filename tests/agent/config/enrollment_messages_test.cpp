/*
 * Pins how an enrollment request is serialized and how its reply is parsed, rewritten and
 * displayed. The request tests build one sample and compare its JSON body and debug text, while
 * the reply tests drive the parser from a table of inputs and exact error strings. The last test
 * feeds replies to a separate wire-check program over stdin and compares its stdout. Secrets
 * appear in the JSON forms but are redacted in the debug forms.
 */
#include "agent/config/enrollment_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/process/command_runner.h"

namespace jorv {
namespace {

RedeemRequest sample_request() {
  RedeemRequest r;
  r.code = SecretString("ABC-123");
  // The quotes and the tab make the serializer escape: the body must contain \" and \t as
  // two-character sequences, not the raw characters.
  r.hostname = "studio \"A\"\t1";
  r.os = OsFamily::Macos;
  r.os_version = "14.5";
  r.agent_version = "0.1.0";
  r.support_mode = "ad_hoc";
  return r;
}

TEST(RedeemRequest, BodyIsOneCompactObjectInFieldOrder) {
  EXPECT_EQ(redeem_request_json(sample_request()).expose(),
            R"({"code":"ABC-123","hostname":"studio \"A\"\t1","os":"macos","os_version":"14.5",)"
            R"("agent_version":"0.1.0","support_mode":"ad_hoc"})");
}

TEST(RedeemRequest, DiagnosticFormHidesTheCode) {
  const std::string text = wire::to_debug_string(sample_request());
  EXPECT_EQ(text.find("ABC-123"), std::string::npos) << text;
  EXPECT_NE(text.find("code: <redacted>"), std::string::npos) << text;
}

TEST(RedeemResponse, RepliesReadToValuesOrPositionedErrors) {
  struct Case {
    std::string reply;
    std::string error;  // empty: the reply reads
  };
  // Columns are 1-based and point at the last character consumed when the error is found. In the
  // duplicate row the second device_token key spans columns 37 to 50, so 50 means it is rejected
  // at its closing quote, before its value is read. The 42 row is cut short, yet the type error at
  // column 15 wins because parsing stops there. Unknown fields are skipped, but their values must
  // still be valid JSON, as the "[1,}" row shows.
  const std::vector<Case> cases = {
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":30})", ""},
      {R"({"device_id":"d","server_time":{"a":[1]},"device_token":"t","policy":{},"heartbeat_interval_secs":0})", ""},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":18446744073709551615})"
       "\n",
       ""},
      {"{}", "missing field `device_id` at line 1 column 2"},
      {R"({"device_id":"d","device_token":"t"})", "missing field `heartbeat_interval_secs` at line 1 column 36"},
      {"null", "invalid type: null, expected struct RedeemResponse at line 1 column 4"},
      {R"({"device_id":42,"device_token":)", "invalid type: integer `42`, expected a string at line 1 column 15"},
      {R"({"device_id":"d","device_token":"t","device_token":"u","heartbeat_interval_secs":1})",
       "duplicate field `device_token` at line 1 column 50"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":30.0})",
       "invalid type: floating point `30.0`, expected u64 at line 1 column 66"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":3e1})",
       "invalid type: floating point `30.0`, expected u64 at line 1 column 65"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":"30"})",
       "invalid type: string \"30\", expected u64 at line 1 column 66"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":null})",
       "invalid type: null, expected u64 at line 1 column 66"},
      {R"({"device_id":"d","bad":[1,},"device_token":"t","heartbeat_interval_secs":1})",
       "expected value at line 1 column 27"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":1}{})", "trailing characters at line 1 column 65"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    auto r = parse_redeem_response(tc.reply);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // The interval is left out here because it differs between accepted rows: 30, 0 and the
      // largest 64-bit unsigned value.
      EXPECT_EQ(r->device_id, "d");
      EXPECT_EQ(r->device_token.expose(), "t");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
}

TEST(RedeemResponse, WrittenCompactAndShownRedacted) {
  // Reversed fields and outer spaces show that input order and padding are not carried over to the
  // written form.
  auto r = parse_redeem_response(R"( {"heartbeat_interval_secs":5,"device_token":"secret","device_id":"d"} )");
  ASSERT_TRUE(r) << r.error().text();
  std::string out;
  write_redeem_response(out, *r);
  EXPECT_EQ(out, R"({"device_id":"d","device_token":"secret","heartbeat_interval_secs":5})");
  EXPECT_EQ(redeem_response_debug_string(*r),
            R"(RedeemResponse { device_id: "d", device_token: <redacted>, heartbeat_interval_secs: 5 })");
}

}  // namespace
}  // namespace jorv

namespace jorv {
namespace {

TEST(RedeemResponse, WireCheckReadsRepliesLineByLine) {
  RunOptions options;
  options.stdin_text = "{\"device_id\":\"d\",\"device_token\":\"s\",\"heartbeat_interval_secs\":7}\n{}\n";
  const std::vector<std::string> plain = {"redeem-response"};
  auto out = run_output(JORV_WIRE_CHECK_BINARY, plain, options);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->stdout_text,
            "ok {\"device_id\":\"d\",\"device_token\":\"s\",\"heartbeat_interval_secs\":7}\n"
            "error missing field `device_id` at line 1 column 2\n");

  const std::vector<std::string> debug = {"--debug", "redeem-response"};
  // The same stdin is reused, so only the flag can change the success line; the error line stays
  // identical.
  out = run_output(JORV_WIRE_CHECK_BINARY, debug, options);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->stdout_text,
            "ok RedeemResponse { device_id: \"d\", device_token: <redacted>, heartbeat_interval_secs: 7 }\n"
            "error missing field `device_id` at line 1 column 2\n");
}

}  // namespace
}  // namespace jorv
