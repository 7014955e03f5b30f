// wire-check run as a child process over agent reports: every kind, with every field set, comes
// back re-encoded exactly as it went in; faults come back as their text; --debug hides secrets.

#include <gtest/gtest.h>

#include <string>

#include "shared/agent_message.h"
#include "tests/agent/support/wire_check_run.h"
#include "tests/shared/wire/fill_all_fields.h"

namespace jorv {
namespace {

using testing::wire_check_output;

TEST(WireCheckAgent, EveryKindComesBackAsItWentIn) {
  std::string input, expected;
  for (const AgentMessage& m : wire::testing::filled_kinds<AgentMessage>()) {
    const std::string text = encode_agent_message(m);
    input += text + "\n";
    expected += "ok " + text + "\n";
  }
  // Members in another order, an unknown member and trailing whitespace change nothing.
  input += "{\"envelope\":{\"ts\":\"2026-03-01T08:15:00Z\"},\"x\":[1],\"device_id\":\"d\",\"type\":\"heartbeat\"}  \n";
  expected += "ok {\"type\":\"heartbeat\",\"device_id\":\"d\",\"build_id\":\"\",\"uptime_secs\":0,"
              "\"envelope\":{\"ts\":\"2026-03-01T08:15:00Z\"}}\n";
  input += "{\"type\":\"uninstall_ack\"}\n";
  expected += "error missing field `device_id`\n";
  input += "{\"device_id\":\"d\"}\n";
  expected += "error missing field `type` at line 1 column 17\n";
  EXPECT_EQ(wire_check_output("agent", input), expected);
}

TEST(WireCheckAgent, DebugFormHidesTheDeviceToken) {
  EXPECT_EQ(wire_check_output("--debug agent",
                           "{\"type\":\"hello\",\"device_token\":\"tok\",\"agent_version\":\"1\","
                           "\"envelope\":{\"ts\":\"2026-03-01T08:15:00Z\"}}\n"),
            "ok Hello { device_token: <redacted>, agent_version: \"1\", build_id: \"\", device_id: \"\", "
            "capabilities: RemoteDesktopCapabilities { capture_available: false, input_available: false, "
            "clipboard_available: false, supported_transports: [], display_count: 0, permissions_granted: false, "
            "chunked_file_transfer: false, unavailable_reason: None, diagnostic_code: None }, "
            "envelope: Envelope { ts: 2026-03-01T08:15:00Z } }\n");
}

}  // namespace
}  // namespace jorv
