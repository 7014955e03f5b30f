/*
 * Checks how server messages are read from JSON text and written back. The table tests hand pairs
 * of input and expected text to the helpers of the support header, which decode, write back and
 * compare the whole outcome, so an error's wording and position count as much as a value. The
 * tests over the kinds start from generated messages instead and check that encoding, decoding,
 * one-pass reading and naming agree with each other. No test leaves state behind for another.
 */
#include "shared/server_message.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/server/server_test_support.h"
#include "tests/shared/wire/fill_all_fields.h"
#include "tests/shared/wire/read_direct.h"

namespace jorv::testing {
namespace {

// Closing part of the unknown-tag error. The order of the names is compared too, so a new kind
// must be entered here at its place as well as in the count of 37 asserted further down.
constexpr std::string_view kAllTags =
    "expected one of `welcome`, `rejected`, `remote_desktop_request`, `remote_desktop_relay_request`, "
    "`remote_desktop_web_codecs_request`, `remote_desktop_ice`, `remote_desktop_close`, `input`, "
    "`remote_desktop_control`, `remote_desktop_select_display`, `remote_desktop_input`, `install_package`, "
    "`run_script`, `command`, `config`, `update`, `uninstall`, `set_input_blocked`, `get_remote_clipboard`, "
    "`file_transfer_start`, `file_transfer_chunk`, `file_transfer_end`, `file_transfer_request`, "
    "`file_download_request`, `remote_files_request`, `remote_fs_list`, `remote_fs_mkdir`, `remote_files_close`, "
    "`power_action`, `wake_on_lan`, `remote_desktop_logs_request`, `terminal_request`, `terminal_input`, "
    "`terminal_close`, `terminal_resize`, `terminal_change_user`, `upgrade_to_persistent`";

// The line is fixed at 1, so this suits inputs without a line break before the tag. The position
// is the column of the tag's closing quote: in {"type":"Config" the name fills columns 10 to 15,
// which gives 16.
std::string unknown(std::string_view tag, std::string_view position) {
  return "unknown variant `" + std::string(tag) + "`, " + std::string(kAllTags) + " at line 1 column " +
         std::string(position);
}

TEST(ServerMessage, ConnectionKindsAndFrameRoundTrip) {
  // Input and expected text differ wherever the writer settles on one form: 10:15:00.5+02:00 comes
  // back as 08:15:00.500Z, the tag moves to the front, and unknown members and outer blanks
  // disappear. 4294967295 is the largest u32; the error table below refuses the next number.
  const TextCase cases[] = {
      {R"({"type":"welcome","device_id":"d-1","server_version":"1.4.2","server_time":"2026-03-01T10:15:00.5+02:00","heartbeat_interval_secs":30})",
       R"({"type":"welcome","device_id":"d-1","server_version":"1.4.2","server_time":"2026-03-01T08:15:00.500Z","heartbeat_interval_secs":30})"},
      {R"({"type":"rejected","reason":"device revoked"})", R"({"type":"rejected","reason":"device revoked"})"},
      {R"({"heartbeat_interval_secs":30,"type":"config"})", R"({"type":"config","heartbeat_interval_secs":30})"},
      {R"({"type":"config","heartbeat_interval_secs":30,"extra":[1,{"a":null}]})",
       R"({"type":"config","heartbeat_interval_secs":30})"},
      {" {\"type\":\"config\",\"heartbeat_interval_secs\":4294967295} \n",
       R"({"type":"config","heartbeat_interval_secs":4294967295})"},
      {R"({"type":"upgrade_to_persistent","note":"x"})", R"({"type":"upgrade_to_persistent"})"},
      // The positional and single-key forms no peer sends.
      {R"(["config",30])", R"({"type":"config","heartbeat_interval_secs":30})"},
      {R"(["upgrade_to_persistent"])", R"({"type":"upgrade_to_persistent"})"},
  };
  // A text that fails to decode shows up here as its error text against the expected JSON, and the
  // remaining cases still run.
  expect_round_trips(cases);
}

TEST(ServerMessage, FrameAndConnectionKindErrors) {
  // These texts need named strings because TextCase holds only views. A temporary returned by
  // unknown() inside the table would be destroyed once the table is initialized, leaving its view
  // dangling.
  const std::string config_unknown = unknown("Config", "16");
  const std::string welcome_unknown = unknown("Welcome", "17");
  const std::string spaced_unknown = unknown("welcome ", "18");
  const TextCase cases[] = {
      // Faults of the scan carry a position and stop reading at once.
      {R"({"type":"Config","heartbeat_interval_secs":30})", config_unknown},
      {R"({"type":"Welcome"})", welcome_unknown},
      {R"({"type":"welcome "})", spaced_unknown},
      {R"({"type":14,"heartbeat_interval_secs":30})",
       "invalid type: integer `14`, expected variant identifier at line 1 column 10"},
      {R"({"type":"config","type":"config","heartbeat_interval_secs":30})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":"config","heartbeat_interval_secs":60,"type":"config"})", "duplicate field `type` at line 1 column 52"},
      {R"({"heartbeat_interval_secs":30})", "missing field `type` at line 1 column 30"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
      {R"("config")", "invalid type: string \"config\", expected internally tagged enum ServerMessage at line 1 column 8"},
      {R"({"type":"config","heartbeat_interval_secs":30}x)", "trailing characters at line 1 column 47"},
      {"{\"type\":\"config\",\n\"heartbeat_interval_secs\":30", "EOF while parsing an object at line 2 column 28"},
      {"[]", "missing field `type` at line 1 column 2"},
      // Faults of the kind's fields carry none.
      {R"({"type":"config","heartbeat_interval_secs":30,"heartbeat_interval_secs":30})",
       "duplicate field `heartbeat_interval_secs`"},
      {R"({"type":"config"})", "missing field `heartbeat_interval_secs`"},
      {R"({"type":"config","heartbeat_interval_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"config","heartbeat_interval_secs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"config","heartbeat_interval_secs":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"type":"config","heartbeat_interval_secs":null})", "invalid type: null, expected u32"},
      {R"({"type":"config","heartbeat_interval_secs":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"type":"config","heartbeat_interval_secs":[]})", "invalid type: sequence, expected u32"},
      {R"({"type":"welcome","device_id":"d-1","server_version":"1","heartbeat_interval_secs":30})",
       "missing field `server_time`"},
      {R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-03-01T08:15:00Z","heartbeat_interval_secs":-5})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-03-01T08:15:00","heartbeat_interval_secs":5})",
       "premature end of input"},
      {R"({"type":"welcome","device_id":"d","server_version":"1","server_time":1,"heartbeat_interval_secs":5})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {R"({"type":"rejected","reason":null})", "invalid type: null, expected a string"},
      {R"(["config"])", "invalid length 0, expected struct variant ServerMessage::Config with 1 element"},
      {R"(["config",30,31])", "invalid length 2, expected 1 element in sequence"},
      {R"(["upgrade_to_persistent",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["welcome","d"])", "invalid length 1, expected struct variant ServerMessage::Welcome with 4 elements"},
  };
  expect_decode_errors(cases);
}

TEST(ServerMessage, EveryKindWithEveryFieldSetReadsBackAsItself) {
  // A member missing from its table stops the build, because the comparisons at run time could
  // overlook a field that is neither written nor read.
  static_assert(wire::testing::tables_cover_members<ServerMessage>(), "a kind has a member without a table row");
  const auto kinds = wire::testing::filled_kinds<ServerMessage>();
  // Matches the number of names in kAllTags. Without it, a generator that returned too few kinds
  // would let the loop pass while testing less.
  ASSERT_EQ(kinds.size(), 37u);
  for (const ServerMessage& msg : kinds) {
    const std::string text = server_message_to_json_bytes(msg);
    SCOPED_TRACE(text);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the tag has to be the first member written.
    EXPECT_EQ(text.rfind("{\"type\":\"" + std::string(server_message_tag(msg)) + "\"", 0), 0u);
    auto decoded = decode_server_message(text);
    // ASSERT leaves the test at once, since dereferencing the result below requires a decoded
    // value.
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, msg);
    // Comparing the text as well catches a difference that equality of the two messages would not
    // show.
    EXPECT_EQ(server_message_to_json_bytes(*decoded), text);
  }
}

TEST(ServerMessage, EveryWrittenKindIsReadInOnePass) {
  std::vector<ServerMessage> all = wire::testing::filled_kinds<ServerMessage>();
  // The second set lets the one-pass reader meet kinds in another state than filled. Its elements
  // can be moved out because the range-for keeps the temporary vector alive until the loop ends.
  for (ServerMessage& m : wire::testing::initial_kinds<ServerMessage>()) all.push_back(std::move(m));
  for (const ServerMessage& msg : all) {
    const std::string text = server_message_to_json_bytes(msg);
    // The direct reader is called by itself, because a full decode could still succeed by another
    // route and hide that a written text was not taken in one pass.
    auto direct = wire::testing::read_direct<ServerMessage>(text);
    ASSERT_TRUE(direct) << text;
    EXPECT_EQ(*direct, msg) << text;
  }
}

TEST(ServerMessage, SerializeAppendsToTheBuffer) {
  // The buffer starts with content so that a writer that cleared or overwrote it would fail.
  std::string out = "prefix ";
  serialize_server_message(out, server_msg::Config{45});
  EXPECT_EQ(out, R"(prefix {"type":"config","heartbeat_interval_secs":45})");
  // The text of this kind is only 32 characters long, so a capacity of 128 shows that room was
  // reserved ahead, not merely grown to fit.
  EXPECT_GE(server_message_to_json_bytes(server_msg::UpgradeToPersistent{}).capacity(), 128u);
}

// The wire tag is the CamelCase name in snake case.
std::string snake_case(std::string_view camel) {
  std::string out;
  // Works letter by letter on ASCII capitals, so a run of them is split up: "ABc" would become
  // "a_bc". Other characters pass through unchanged.
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    if (c >= 'A' && c <= 'Z') {
      // No underscore goes before the first letter, or "Config" would turn into "_config".
      if (i) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

TEST(ServerMessage, EveryTagIsItsNameInSnakeCase) {
  for (const ServerMessage& msg : wire::testing::filled_kinds<ServerMessage>())
    EXPECT_EQ(server_message_tag(msg), snake_case(server_message_name(msg)));
  // Literal names back up the loop, which compares the functions only with each other and with the
  // helper above.
  const ServerMessage msg = server_msg::RemoteDesktopWebCodecsRequest{};
  EXPECT_EQ(server_message_tag(msg), "remote_desktop_web_codecs_request");
  EXPECT_EQ(server_message_name(msg), "RemoteDesktopWebCodecsRequest");
}

TEST(ServerMessage, DiagnosticFormOfConnectionKinds) {
  // The raw literals contain JSON escapes: \" and \n are decoded to a real quote and line break,
  // and the diagnostic form then escapes them again, so both sides look alike. The time is printed
  // in UTC without quotes.
  const TextCase cases[] = {
      {R"({"type":"welcome","device_id":"d-1","server_version":"1.4.2","server_time":"2026-03-01T10:15:00.5+02:00","heartbeat_interval_secs":30})",
       R"(Welcome { device_id: "d-1", server_version: "1.4.2", server_time: 2026-03-01T08:15:00.500Z, heartbeat_interval_secs: 30 })"},
      {R"({"type":"rejected","reason":"say \"no\"\n"})", R"(Rejected { reason: "say \"no\"\n" })"},
      {R"({"type":"upgrade_to_persistent"})", "UpgradeToPersistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A case that does not decode throws, which ends the whole test instead of only that case.
    EXPECT_EQ(server_message_debug_string(decode_or_throw(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace jorv::testing
