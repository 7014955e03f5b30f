/*
 * Checks the JSON of the reports that describe a device and its state, among them hello,
 * heartbeat, telemetry, inventory and patch scan. Two tables, one of accepted and one of refused
 * texts, go through run_cases, which fixes the envelope clock and compares each row with the
 * string from reread_agent_message. Longer snapshots come from shared fixture texts and are
 * spliced into both the input and the expected output. The last test starts from values instead,
 * to show when the capabilities of a hello or an update are written at all.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/agent_message.h"
#include "tests/shared/agent/agent_test_util.h"
#include "tests/shared/agent/report_fixtures.h"

namespace jorv::testing {
namespace {

// The name does not affect the check; it is printed with a failure to tell which row went wrong.
struct Case {
  std::string name;
  std::string text;
  std::string expected;
};

// This must show the same time as the default of FixedEnvelopeClock. The accepted rows give no
// envelope in their input, so each expected text gets this one, added on reading, as its last
// member.
const std::string kEnv = R"("envelope":{"ts":"2026-03-01T08:15:00Z"})";

// The guard has to exist before the first row is read, since the time is taken during decoding.
// EXPECT_EQ lets the remaining rows run after a failure.
void run_cases(const std::vector<Case>& cases) {
  FixedEnvelopeClock clock;
  for (const auto& c : cases) EXPECT_EQ(reread_agent_message(c.text), c.expected) << c.name;
}

// unavailable_reason and diagnostic_code are missing on purpose: they are optional and are not
// written while unset, so the full default form has seven members.
const std::string kFullDefaultCaps =
    R"({"capture_available":false,"input_available":false,"clipboard_available":false,"supported_transports":[],)"
    R"("display_count":0,"permissions_granted":false,"chunked_file_transfer":false})";

// What is left out of the written text depends on the value, not on whether the input had it:
// default capabilities spelled out in full vanish again, while display_count 1 brings back the
// whole record. Other defaults are written out, such as an empty build_id, an uptime of 0, or null
// for absent services. An empty unavailable_reason counts as set. The uptime 18446744073709551615
// is the largest 64-bit unsigned value, so it must not pass through a double. Users may come as
// objects or as arrays such as ["bob",false], but are written as objects.
TEST(ConnectionReports, ReadAndWrittenBack) {
  run_cases({
      {"hello with defaults", R"({"type":"hello","device_token":"t","agent_version":"1"})",
       R"(ok {"type":"hello","device_token":"t","agent_version":"1","build_id":"","device_id":"",)" + kEnv + "}"},
      {"hello with default capabilities given in full",
       R"({"type":"hello","device_token":"t","agent_version":"1","build_id":"b","device_id":"d","capabilities":)" +
           kFullDefaultCaps + "}",
       R"(ok {"type":"hello","device_token":"t","agent_version":"1","build_id":"b","device_id":"d",)" + kEnv + "}"},
      {"hello with one capability",
       R"({"type":"hello","device_token":"t","agent_version":"1","capabilities":{"display_count":1}})",
       R"(ok {"type":"hello","device_token":"t","agent_version":"1","build_id":"","device_id":"","capabilities":)"
       R"({"capture_available":false,"input_available":false,"clipboard_available":false,"supported_transports":[],)"
       R"("display_count":1,"permissions_granted":false,"chunked_file_transfer":false},)" + kEnv + "}"},
      {"capabilities update to defaults", R"({"type":"capabilities_update","device_id":"d","capabilities":{}})",
       R"(ok {"type":"capabilities_update","device_id":"d",)" + kEnv + "}"},
      {"capabilities update with an empty reason",
       R"({"type":"capabilities_update","device_id":"d","capabilities":{"unavailable_reason":""}})",
       R"(ok {"type":"capabilities_update","device_id":"d","capabilities":)"
       R"({"capture_available":false,"input_available":false,"clipboard_available":false,"supported_transports":[],)"
       R"("display_count":0,"permissions_granted":false,"chunked_file_transfer":false,"unavailable_reason":""},)" +
           kEnv + "}"},
      {"heartbeat with defaults", R"({"type":"heartbeat","device_id":"d"})",
       R"(ok {"type":"heartbeat","device_id":"d","build_id":"","uptime_secs":0,)" + kEnv + "}"},
      {"heartbeat at the top of the range",
       R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":18446744073709551615})",
       R"(ok {"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":18446744073709551615,)" + kEnv + "}"},
      {"telemetry", R"({"type":"telemetry","device_id":"d","snapshot":)" + kTelemetryText + "}",
       R"(ok {"type":"telemetry","device_id":"d","snapshot":)" + kTelemetryText + "," + kEnv + "}"},
      {"inventory without services and tasks",
       R"({"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":)" + kSoftwareText + "}",
       R"(ok {"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":)" + kSoftwareText +
           R"(,"services":null,"scheduled_tasks":null,)" + kEnv + "}"},
      {"inventory with null services and tasks",
       R"({"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":)" + kSoftwareText +
           R"(,"services":null,"scheduled_tasks":null})",
       R"(ok {"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":)" + kSoftwareText +
           R"(,"services":null,"scheduled_tasks":null,)" + kEnv + "}"},
      {"inventory with services and tasks",
       R"({"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":)" + kSoftwareText +
           R"(,"services":)" + kServicesText + R"(,"scheduled_tasks":)" + kTasksText + "}",
       R"(ok {"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":)" + kSoftwareText +
           R"(,"services":)" + kServicesText + R"(,"scheduled_tasks":)" + kTasksText + "," + kEnv + "}"},
      {"os users empty", R"({"type":"os_users","device_id":"d","users":[]})",
       R"(ok {"type":"os_users","device_id":"d","users":[],)" + kEnv + "}"},
      {"os users in order",
       R"({"type":"os_users","device_id":"d","users":[{"is_current":true,"username":"ann"},["bob",false]]})",
       R"(ok {"type":"os_users","device_id":"d","users":[{"username":"ann","is_current":true},)"
       R"({"username":"bob","is_current":false}],)" + kEnv + "}"},
      {"patch scan", R"({"type":"patch_scan","device_id":"d","scan":)" + kPatchScanText + "}",
       R"(ok {"type":"patch_scan","device_id":"d","scan":)" + kPatchScanText + "," + kEnv + "}"},
      {"a member of a later version is ignored", R"({"type":"heartbeat","device_id":"d","load":[1,2]})",
       R"(ok {"type":"heartbeat","device_id":"d","build_id":"","uptime_secs":0,)" + kEnv + "}"},
  });
}

// A field that may be absent still may not be null: build_id can be left out of a heartbeat, but
// null is refused. For whole numbers the spelling decides: -1 is an integer outside the range and
// so an invalid value, while 1e3 counts as floating point and is the wrong type, though it equals
// 1000. In the short inventory array, {} is read as the hardware, so its missing hostname is
// reported before the array's length matters. The telemetry array has length 1 because the tag is
// not counted.
TEST(ConnectionReports, Refused) {
  run_cases({
      {"hello without token and version", R"({"type":"hello"})", "error missing field `device_token`"},
      {"hello without version", R"({"type":"hello","device_token":"t"})", "error missing field `agent_version`"},
      {"hello device id null", R"({"type":"hello","device_token":"t","agent_version":"1","device_id":null})",
       "error invalid type: null, expected a string"},
      {"hello build id null", R"({"type":"hello","device_token":"t","agent_version":"1","build_id":null})",
       "error invalid type: null, expected a string"},
      {"hello capabilities null", R"({"type":"hello","device_token":"t","agent_version":"1","capabilities":null})",
       "error invalid type: null, expected struct RemoteDesktopCapabilities"},
      {"capabilities with a bad count",
       R"({"type":"capabilities_update","device_id":"d","capabilities":{"display_count":-1}})",
       "error invalid value: integer `-1`, expected u32"},
      {"capabilities update without device", R"({"type":"capabilities_update"})",
       "error missing field `device_id`"},
      {"heartbeat negative uptime", R"({"type":"heartbeat","device_id":"d","uptime_secs":-1})",
       "error invalid value: integer `-1`, expected u64"},
      {"heartbeat fractional uptime", R"({"type":"heartbeat","device_id":"d","uptime_secs":1.5})",
       "error invalid type: floating point `1.5`, expected u64"},
      {"heartbeat uptime with exponent", R"({"type":"heartbeat","device_id":"d","uptime_secs":1e3})",
       "error invalid type: floating point `1000.0`, expected u64"},
      {"heartbeat build id null", R"({"type":"heartbeat","device_id":"d","build_id":null})",
       "error invalid type: null, expected a string"},
      {"telemetry without snapshot", R"({"type":"telemetry","device_id":"d"})", "error missing field `snapshot`"},
      {"telemetry snapshot null", R"({"type":"telemetry","device_id":"d","snapshot":null})",
       "error invalid type: null, expected struct Telemetry"},
      {"inventory hardware null",
       R"({"type":"inventory","device_id":"d","hardware":null,"software":)" + kSoftwareText + "}",
       "error invalid type: null, expected struct HardwareSnapshot"},
      {"inventory software null",
       R"({"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":null})",
       "error invalid type: null, expected struct SoftwareSnapshot"},
      {"inventory without software", R"({"type":"inventory","device_id":"d","hardware":)" + kHardwareText + "}",
       "error missing field `software`"},
      {"inventory services not a record",
       R"({"type":"inventory","device_id":"d","hardware":)" + kHardwareText + R"(,"software":)" + kSoftwareText +
           R"(,"services":5})",
       "error invalid type: integer `5`, expected struct ServiceSnapshot"},
      {"os users missing", R"({"type":"os_users","device_id":"d"})", "error missing field `users`"},
      {"os users null", R"({"type":"os_users","device_id":"d","users":null})",
       "error invalid type: null, expected a sequence"},
      {"os user without flag", R"({"type":"os_users","device_id":"d","users":[{"username":"ann"}]})",
       "error missing field `is_current`"},
      {"patch scan without scan", R"({"type":"patch_scan","device_id":"d"})", "error missing field `scan`"},
      {"patch scan scan null", R"({"type":"patch_scan","device_id":"d","scan":null})",
       "error invalid type: null, expected struct PatchScanSnapshot"},
      {"array form of inventory too short", R"(["inventory","d",{}])",
       "error missing field `hostname`"},
      {"array form of telemetry too short", R"(["telemetry","d"])",
       "error invalid length 1, expected struct variant AgentMessage::Telemetry with 3 elements"},
  });
}

// Any one capability that differs from the default makes the whole record go on the wire.
TEST(ConnectionReports, HelloCarriesCapabilitiesExactlyWhenTheyDifferFromTheDefault) {
  // Each entry changes one member, and some use the smallest step away from the default: a
  // transport list holding one empty string is no longer empty, and an empty reason is no longer
  // unset. A test of the contents instead of equality with the default would miss these. A new
  // capability needs an entry here, or nothing in this test shows that it alone brings the record
  // onto the wire.
  const std::vector<std::pair<std::string, std::function<void(RemoteDesktopCapabilities&)>>> changes = {
      {"nothing", [](RemoteDesktopCapabilities&) {}},
      {"capture", [](RemoteDesktopCapabilities& c) { c.capture_available = true; }},
      {"input", [](RemoteDesktopCapabilities& c) { c.input_available = true; }},
      {"clipboard", [](RemoteDesktopCapabilities& c) { c.clipboard_available = true; }},
      {"transport", [](RemoteDesktopCapabilities& c) { c.supported_transports = {""}; }},
      {"display count", [](RemoteDesktopCapabilities& c) { c.display_count = 1; }},
      {"permissions", [](RemoteDesktopCapabilities& c) { c.permissions_granted = true; }},
      {"chunked transfer", [](RemoteDesktopCapabilities& c) { c.chunked_file_transfer = true; }},
      {"reason", [](RemoteDesktopCapabilities& c) { c.unavailable_reason = ""; }},
      {"diagnostic code", [](RemoteDesktopCapabilities& c) { c.diagnostic_code = "macos.x"; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh hello is built for each entry, so that changes do not add up and hide a member that
    // the comparison ignores.
    agent_msg::Hello hello{.device_token = "t", .agent_version = "1", .build_id = "", .device_id = "d",
                           .capabilities = {}, .envelope = {}};
    change(hello.capabilities);
    // The update takes the same capabilities as the hello, so both kinds are held to one rule for
    // leaving them out.
    agent_msg::CapabilitiesUpdate update{.device_id = "d", .capabilities = hello.capabilities, .envelope = {}};
    // The unchanged entry is the counter-check: without it, a writer that put the member in every
    // time would pass.
    const bool expect_member = name != "nothing";
    for (const std::string& text : {encode_agent_message(hello), encode_agent_message(update)}) {
      // The closing quote and colon belong to the search text. Without them the tag
      // "capabilities_update" would match and the member would seem present in each update.
      EXPECT_EQ(text.find("\"capabilities\":") != std::string::npos, expect_member) << name << ": " << text;
      auto back = decode_agent_message(text);
      ASSERT_TRUE(back) << back.error().text();
      // The visitor must compile for every kind of message, so kinds without this member return
      // the default record. Decoding to such a kind would therefore fail every entry that changed
      // something. For the unchanged entry, the comparison shows that an absent member is read
      // back as the default.
      EXPECT_EQ(std::visit([](const auto& k) -> RemoteDesktopCapabilities {
                  if constexpr (requires { k.capabilities; }) return k.capabilities;
                  else return {};
                }, *back),
                hello.capabilities)
          << name;
    }
  }
}

}  // namespace
}  // namespace jorv::testing
