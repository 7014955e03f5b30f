/*
 * Holds the agent's report messages to their JSON form in both directions. The round-trip tests
 * take filled messages from filled_kinds, encode them, decode them and compare, while the layout
 * and tag tests look at the written text itself. The fault tables start from text and go through
 * reread_agent_message, which decodes, encodes again and returns one string for either outcome. A
 * message read without an envelope time takes it from a shared clock, so tests that expect an
 * exact time there first install a FixedEnvelopeClock. The rest cover the diagnostic form and
 * appending to a buffer.
 */
#include "shared/agent_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/shared/agent/agent_test_util.h"
#include "tests/shared/wire/fill_all_fields.h"
#include "tests/shared/wire/read_direct.h"

namespace jorv::testing {
namespace {

using wire::testing::filled_kinds;
using wire::testing::tables_cover_members;

// This is checked while compiling, so a member left out of its table stops the build before any
// test can run.
static_assert(tables_cover_members<AgentMessage>(), "every member of every report kind has a table row");

// The tags stand in declaration order, in backticks and parted by ", ", because this is also the
// exact list that the unknown-variant error prints. A new kind has to be added here at its
// declared place, and the count of 39 in the round-trip test has to grow with it.
constexpr std::string_view kAllTags =
    "`hello`, `capabilities_update`, `heartbeat`, `telemetry`, `inventory`, `os_users`, "
    "`remote_desktop_offer`, `remote_desktop_answer`, `remote_desktop_ice`, `remote_desktop_closed`, "
    "`remote_desktop_frame`, `remote_desktop_video_chunk`, `remote_desktop_displays`, "
    "`remote_desktop_diagnostic`, `update_progress`, `update_result`, `install_package_result`, "
    "`uninstall_ack`, `ad_hoc_self_uninstall`, `power_action_result`, `user_notification_result`, "
    "`wake_on_lan_result`, `remote_desktop_logs_response`, `terminal_output`, `terminal_closed`, "
    "`patch_scan`, `patch_install_progress`, `patch_install_result`, `script_output`, `script_result`, "
    "`remote_clipboard`, `file_transfer_result`, `file_download_start`, `file_download_chunk`, "
    "`file_download_end`, `file_download_result`, `remote_fs_roots_result`, `remote_fs_list_result`, "
    "`remote_fs_mkdir_result`";

// The two script reports are written with neither an envelope nor a device_id. A new kind without
// an envelope must be named here, or the layout test will look for one in its text.
bool has_envelope(const AgentMessage& m) {
  return !std::holds_alternative<agent_msg::ScriptOutput>(m) && !std::holds_alternative<agent_msg::ScriptResult>(m);
}

TEST(AgentMessage, EveryKindWithEveryFieldSetReadsBackEqual) {
  const std::vector<AgentMessage> all = filled_kinds<AgentMessage>();
  // The fixed number guards the loop below: a list that came back empty or short would otherwise
  // pass without testing the missing kinds.
  ASSERT_EQ(all.size(), 39u);
  for (const AgentMessage& m : all) {
    SCOPED_TRACE(std::string(agent_message_tag(m)));
    const std::string text = encode_agent_message(m);
    auto back = decode_agent_message(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, m) << text;
    // Equal values alone would not show a change in the text, so the message that was read back is
    // written again and must give the same characters.
    EXPECT_EQ(encode_agent_message(*back), text);
  }
}

// The text goes to read_direct instead of decode_agent_message, and read_direct must give an
// answer for it. This holds the writer and the one-pass reader together: a change in what is
// written that the one-pass reader cannot follow fails here, even if the ordinary decoder still
// accepts it. Messages from initial_kinds are added so that more than the fully filled form is
// tried.
TEST(AgentMessage, EveryWrittenKindIsReadInOnePass) {
  std::vector<AgentMessage> all = filled_kinds<AgentMessage>();
  for (AgentMessage& m : wire::testing::initial_kinds<AgentMessage>()) all.push_back(std::move(m));
  for (const AgentMessage& m : all) {
    const std::string text = encode_agent_message(m);
    auto direct = wire::testing::read_direct<AgentMessage>(text);
    ASSERT_TRUE(direct) << text;
    EXPECT_EQ(*direct, m) << text;
  }
}

TEST(AgentMessage, WrittenFrameHasTagFirstDeviceIdNextAndEnvelopeLast) {
  for (const AgentMessage& m : filled_kinds<AgentMessage>()) {
    const std::string tag(agent_message_tag(m));
    SCOPED_TRACE(tag);
    const std::string text = encode_agent_message(m);
    // rfind with position 0 can match only at the very start, so the result 0 means that the text
    // begins with this tag.
    EXPECT_EQ(text.rfind("{\"type\":\"" + tag + "\",", 0), 0u) << text;
    // Hello is the exception to the device_id rule: its device_token follows the tag, and its
    // device_id comes later in the text.
    if (std::holds_alternative<agent_msg::Hello>(m)) {
      EXPECT_EQ(text.rfind("{\"type\":\"hello\",\"device_token\":", 0), 0u) << text;
    } else if (has_envelope(m)) {
      EXPECT_EQ(text.rfind("{\"type\":\"" + tag + "\",\"device_id\":", 0), 0u) << text;
    }
    // Searching from the end finds the last such member, and the leading comma means that it
    // cannot be the first member of its object.
    const std::size_t env = text.rfind(",\"envelope\":{\"ts\":\"");
    if (has_envelope(m)) {
      ASSERT_NE(env, std::string::npos) << text;
      // The envelope object closes the message: nothing but its timestamp and two braces follow.
      EXPECT_EQ(text.find('}', env), text.size() - 2) << text;
    } else {
      EXPECT_EQ(env, std::string::npos) << text;
      // The whole text is searched, so these kinds may not carry a device_id at any depth.
      EXPECT_EQ(text.find("device_id"), std::string::npos) << text;
    }
  }
}

// The joined list follows the order in which filled_kinds gives the messages, so moving a kind
// fails here even when its own reading and writing still work. The names checked at the end are
// the C++ type names, not the tags used in the JSON.
TEST(AgentMessage, TagsAndNamesFollowTheDeclarationOrder) {
  std::string tags;
  for (const AgentMessage& m : filled_kinds<AgentMessage>()) {
    if (!tags.empty()) tags += ", ";
    tags += "`" + std::string(agent_message_tag(m)) + "`";
  }
  EXPECT_EQ(tags, kAllTags);
  EXPECT_EQ(agent_message_name(AgentMessage(agent_msg::RemoteDesktopVideoChunk{})), "RemoteDesktopVideoChunk");
  EXPECT_EQ(agent_message_name(AgentMessage(agent_msg::AdHocSelfUninstall{})), "AdHocSelfUninstall");
}

// The expected text is the whole string from reread_agent_message: "ok " and the rewritten
// message, or "error " and the error text.
struct FrameCase {
  std::string_view name;
  std::string text;
  std::string expected;
};

// Faults in the JSON syntax or the tag carry a line and column, while faults in the fields of a
// known kind carry none. Columns count characters read so far: {"type":5 is nine characters long,
// so the number tag is reported at column 9. In the array form the tag comes first and is left out
// of the length, so ["heartbeat"] has length 0. A missing field is reported before trailing
// characters, although the object has already closed when they are met.
TEST(AgentMessage, FrameFaultsAndTheirPositions) {
  FixedEnvelopeClock clock;
  const std::string ts(kFixedReadingTimeText);
  const std::vector<FrameCase> cases = {
      {"tag last reads like tag first", R"({"device_id":"d","reason":"r","type":"ad_hoc_self_uninstall"})",
       R"(ok {"type":"ad_hoc_self_uninstall","device_id":"d","reason":"r","envelope":{"ts":")" + ts + R"("}})"},
      {"only the tag", R"({"type":"uninstall_ack"})", "error missing field `device_id`"},
      {"no tag", R"({"device_id":"d"})", "error missing field `type` at line 1 column 17"},
      {"string at top", R"("hello")",
       "error invalid type: string \"hello\", expected internally tagged enum AgentMessage at line 1 column 7"},
      {"null at top", "null", "error invalid type: null, expected internally tagged enum AgentMessage at line 1 column 4"},
      {"number at top", "5", "error invalid type: integer `5`, expected internally tagged enum AgentMessage at line 1 column 1"},
      {"tag is a number", R"({"type":5,"device_id":"d"})",
       "error invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"capitalised tag", R"({"type":"Hello"})",
       "error unknown variant `Hello`, expected one of " + std::string(kAllTags) + " at line 1 column 15"},
      {"repeated tag", R"({"type":"uninstall_ack","type":"uninstall_ack"})",
       "error duplicate field `type` at line 1 column 30"},
      {"repeated field", R"({"type":"ad_hoc_self_uninstall","device_id":"d","device_id":"d","reason":"r"})",
       "error duplicate field `device_id`"},
      {"unknown members ignored", R"({"type":"uninstall_ack","device_id":"d","x":[1,{"a":null}],"success":true,"message":"m"})",
       R"(ok {"type":"uninstall_ack","device_id":"d","success":true,"message":"m","envelope":{"ts":")" + ts + R"("}})"},
      {"whitespace after", "{\"type\":\"ad_hoc_self_uninstall\",\"device_id\":\"d\",\"reason\":\"r\"} \n",
       R"(ok {"type":"ad_hoc_self_uninstall","device_id":"d","reason":"r","envelope":{"ts":")" + ts + R"("}})"},
      {"trailing characters", R"({"type":"ad_hoc_self_uninstall","device_id":"d","reason":"r"}x)",
       "error trailing characters at line 1 column 62"},
      {"field fault wins over trailing characters", R"({"type":"ad_hoc_self_uninstall","device_id":"d"}x)",
       "error missing field `reason`"},
      {"empty text", "", "error EOF while parsing a value at line 1 column 0"},
      {"array form with the tag only", R"(["heartbeat"])",
       "error invalid length 0, expected struct variant AgentMessage::Heartbeat with 4 elements"},
      {"array form of hello", R"(["hello","tok","1.0"])",
       R"(ok {"type":"hello","device_token":"tok","agent_version":"1.0","build_id":"","device_id":"","envelope":{"ts":")" +
           ts + R"("}})"},
      {"array form one too long", R"(["ad_hoc_self_uninstall","d","r",{},1])",
       "error invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_agent_message(c.text), c.expected) << c.name;
}

// Leaving the envelope out is allowed, but giving null for it is an error, and so is a null time
// inside it. A given time is kept as a moment and not as text: 00:59:59.5 on 1 January at +01:00
// is 23:59:59.5 UTC on 31 December, so it is written as 2025-12-31T23:59:59.500Z like the other
// kept rows.
TEST(AgentMessage, EnvelopeIsStampedWithTheReadingTimeOnlyWhenItHasNone) {
  FixedEnvelopeClock clock;
  const std::string head = R"({"type":"terminal_closed","device_id":"d","session_id":"s","reason":"r")";
  const std::string stamped = R"(ok {"type":"terminal_closed","device_id":"d","session_id":"s","reason":"r",)"
                              R"("envelope":{"ts":"2026-03-01T08:15:00Z"}})";
  const std::string kept = R"(ok {"type":"terminal_closed","device_id":"d","session_id":"s","reason":"r",)"
                           R"("envelope":{"ts":"2025-12-31T23:59:59.500Z"}})";
  const std::vector<FrameCase> cases = {
      {"absent", head + "}", stamped},
      {"empty object", head + R"(,"envelope":{}})", stamped},
      {"other keys only", head + R"(,"envelope":{"x":1}})", stamped},
      {"empty array", head + R"(,"envelope":[]})", stamped},
      {"given time is kept", head + R"(,"envelope":{"ts":"2025-12-31T23:59:59.500Z"}})", kept},
      {"given with an offset", head + R"(,"envelope":{"ts":"2026-01-01T00:59:59.5+01:00"}})", kept},
      {"array of one time", head + R"(,"envelope":["2025-12-31T23:59:59.500Z"]})", kept},
      {"null", head + R"(,"envelope":null})", "error invalid type: null, expected struct Envelope"},
      {"string", head + R"(,"envelope":"2025-12-31T23:59:59Z"})",
       "error invalid type: string \"2025-12-31T23:59:59Z\", expected struct Envelope"},
      {"null time", head + R"(,"envelope":{"ts":null}})",
       "error invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"bad time", head + R"(,"envelope":{"ts":"2025-13-01T00:00:00Z"}})", "error input is out of range"},
      {"two times", head + R"(,"envelope":{"ts":"2025-12-31T23:59:59Z","ts":"2025-12-31T23:59:59Z"}})",
       "error duplicate field `ts`"},
      {"array of two", head + R"(,"envelope":["2025-12-31T23:59:59Z",1]})",
       "error invalid length 2, expected 1 element in sequence"},
      {"two envelopes", head + R"(,"envelope":{},"envelope":{}})", "error duplicate field `envelope`"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_agent_message(c.text), c.expected) << c.name;
}

// The same text is read twice under two clocks. If the default time were worked out once and
// remembered, the second reading would show 1'000 again instead of 2'000.
TEST(AgentMessage, EnvelopeDefaultFollowsTheClockAtEachRead) {
  const std::string text = R"({"type":"heartbeat","device_id":"d"})";
  wire::Timestamp first, second;
  {
    // The block ends this guard before the next one starts, so each guard saves and restores the
    // clock that was there before the test.
    FixedEnvelopeClock clock([] { return wire::Timestamp{1'000, 0}; });
    auto m = decode_agent_message(text);
    ASSERT_TRUE(m);
    first = std::get<agent_msg::Heartbeat>(*m).envelope.ts;
    // Envelope::now must follow the replaced clock too, so that envelopes made in code and
    // envelopes filled in on reading agree.
    EXPECT_EQ(Envelope::now().ts, (wire::Timestamp{1'000, 0}));
  }
  {
    FixedEnvelopeClock clock([] { return wire::Timestamp{2'000, 7}; });
    auto m = decode_agent_message(text);
    ASSERT_TRUE(m);
    second = std::get<agent_msg::Heartbeat>(*m).envelope.ts;
  }
  EXPECT_EQ(first, (wire::Timestamp{1'000, 0}));
  EXPECT_EQ(second, (wire::Timestamp{2'000, 7}));
}

// No guard is used, so the time comes from the normal clock. The bounds include equality because
// neighbouring readings can give the same value.
TEST(AgentMessage, RealClockStampsAroundTheRead) {
  const wire::Timestamp before = wire::Timestamp::now();
  auto m = decode_agent_message(R"({"type":"heartbeat","device_id":"d"})");
  const wire::Timestamp after = wire::Timestamp::now();
  ASSERT_TRUE(m);
  const wire::Timestamp ts = std::get<agent_msg::Heartbeat>(*m).envelope.ts;
  EXPECT_LE(before, ts);
  EXPECT_LE(ts, after);
}

// For these kinds device_id and envelope are unknown members and are skipped unread. That is why a
// null envelope and a numeric ts pass here, though both would be errors in a kind that has an
// envelope. An exit_code or error that was not given is written as null, not left out.
TEST(AgentMessage, ScriptReportsIgnoreDeviceIdAndEnvelopeMembers) {
  const std::vector<FrameCase> cases = {
      {"output", R"({"type":"script_output","device_id":"d","envelope":null,"step_id":"s","stream":"x","chunk":"c","seq":0})",
       R"(ok {"type":"script_output","step_id":"s","stream":"x","chunk":"c","seq":0})"},
      {"result", R"({"type":"script_result","envelope":{"ts":1},"step_id":"s","timed_out":false,"duration_ms":5})",
       R"(ok {"type":"script_result","step_id":"s","exit_code":null,"timed_out":false,"error":null,"duration_ms":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_agent_message(c.text), c.expected) << c.name;
}

TEST(AgentMessage, DiagnosticFormRedactsSecretsAndClipboardText) {
  // The last argument of from_civil is in nanoseconds, so 250'000'000 is a quarter of a second and
  // shows as .250Z in the text below.
  agent_msg::Hello hello{.device_token = "tok-secret",
                         .agent_version = "1.2.3",
                         .build_id = "b",
                         .device_id = "dev",
                         .capabilities = {},
                         .envelope = {wire::Timestamp::from_civil(2026, 3, 1, 8, 15, 0, 250'000'000)}};
  const std::string hello_text = agent_message_debug_string(hello);
  EXPECT_EQ(hello_text,
            "Hello { device_token: <redacted>, agent_version: \"1.2.3\", build_id: \"b\", device_id: \"dev\", "
            "capabilities: RemoteDesktopCapabilities { capture_available: false, input_available: false, "
            "clipboard_available: false, supported_transports: [], display_count: 0, permissions_granted: false, "
            "chunked_file_transfer: false, unavailable_reason: None, diagnostic_code: None }, "
            "envelope: Envelope { ts: 2026-03-01T08:15:00.250Z } }");
  EXPECT_EQ(hello_text.find("tok-secret"), std::string::npos);

  // An envelope built in code as {} stays at the zero time and prints as 1970-01-01T00:00:00Z; the
  // clock fills in a time only on reading.
  agent_msg::RemoteClipboard clip{.device_id = "d", .session_id = "s", .text = "hunter2", .envelope = {}};
  EXPECT_EQ(agent_message_debug_string(clip),
            "RemoteClipboard { device_id: \"d\", session_id: \"s\", text: <redacted>, "
            "envelope: Envelope { ts: 1970-01-01T00:00:00Z } }");

  // The quote inside the step id must come out escaped, or the printed string would seem to end
  // after st. Optional members print as Some(...) or None.
  agent_msg::ScriptResult result{.step_id = "st\"1", .exit_code = -1, .timed_out = true, .error = {}, .duration_ms = 9};
  EXPECT_EQ(agent_message_debug_string(result),
            "ScriptResult { step_id: \"st\\\"1\", exit_code: Some(-1), timed_out: true, error: None, duration_ms: 9 }");

  agent_msg::RemoteDesktopClosed closed{.device_id = "d", .session_id = "s",
                                        .reason = CloseReason::IceFailed, .detail = "gone", .envelope = {}};
  EXPECT_EQ(agent_message_debug_string(closed),
            "RemoteDesktopClosed { device_id: \"d\", session_id: \"s\", reason: IceFailed, detail: Some(\"gone\"), "
            "envelope: Envelope { ts: 1970-01-01T00:00:00Z } }");
}

// The writer must add to the buffer and not clear it, so the words already there have to remain in
// front of the message.
TEST(AgentMessage, SerializeAppendsToTheCallersBuffer) {
  std::string out = "prefix:";
  serialize_agent_message(out, agent_msg::UninstallAck{.device_id = "d", .success = true, .message = "ok", .envelope = {}});
  EXPECT_EQ(out,
            R"(prefix:{"type":"uninstall_ack","device_id":"d","success":true,"message":"ok","envelope":{"ts":"1970-01-01T00:00:00Z"}})");
}

}  // namespace
}  // namespace jorv::testing
