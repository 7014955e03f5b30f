/*
 * Checks the terminal kinds of server message, using the shared helpers to decode each text and
 * compare what is written back or which error results. The tables settle which fields may be left
 * out, the range of the size fields and the wording of faults. The last test decodes a message
 * first and then compares its diagnostic form, where typed data must not appear.
 */
#include "shared/server/terminal_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/server_message.h"
#include "tests/shared/server/server_test_support.h"

namespace jorv::testing {
namespace {

TEST(TerminalCommands, RoundTripWithAbsentValuesWrittenAsNull) {
  // A missing optional field and an explicit null both come back as null, so the two cannot be
  // told apart after reading. Contents are not judged: data_base64 takes text that is not base64,
  // and " Default " keeps its blanks and capital. Members belonging to another kind, such as cols
  // in terminal_close, are dropped like unknown ones.
  const TextCase cases[] = {
      {R"({"type":"terminal_request","session_id":"t1"})",
       R"({"type":"terminal_request","session_id":"t1","operator_name":null,"user":null})"},
      {R"({"type":"terminal_request","user":"bob","session_id":"t1","operator_name":"Ann","cols":80})",
       R"({"type":"terminal_request","session_id":"t1","operator_name":"Ann","user":"bob"})"},
      {R"({"type":"terminal_input","session_id":"t1","data_base64":"not base64 at all!"})",
       R"({"type":"terminal_input","session_id":"t1","data_base64":"not base64 at all!"})"},
      {R"({"type":"terminal_close","session_id":"t1","cols":80,"rows":24})",
       R"({"type":"terminal_close","session_id":"t1"})"},
      {R"({"type":"terminal_resize","session_id":"t1","cols":65535,"rows":0})",
       R"({"type":"terminal_resize","session_id":"t1","cols":65535,"rows":0})"},
      {R"({"type":"terminal_change_user","session_id":"t1","user":null})",
       R"({"type":"terminal_change_user","session_id":"t1","user":null})"},
      {R"({"type":"terminal_change_user","session_id":"t1","user":" Default "})",
       R"({"type":"terminal_change_user","session_id":"t1","user":" Default "})"},
      {R"(["terminal_request","t1"])", R"({"type":"terminal_request","session_id":"t1","operator_name":null,"user":null})"},
      {R"(["terminal_change_user","t1"])", R"({"type":"terminal_change_user","session_id":"t1","user":null})"},
  };
  expect_round_trips(cases);
}

TEST(TerminalCommands, Errors) {
  // The sizes are u16, so 65535 passes above and 65536 fails here; 80.0 is refused although it is
  // whole. When both sizes are missing, cols is named because it is declared first. A null still
  // counts as an occurrence, so a second user is a duplicate. In the positional form the tag is
  // not counted: "t1" and 80 make length 2.
  const TextCase cases[] = {
      {R"({"type":"terminal_resize","session_id":"t1","cols":65536,"rows":24})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"terminal_resize","session_id":"t1","cols":-1,"rows":24})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"terminal_resize","session_id":"t1","cols":80.0,"rows":24})",
       "invalid type: floating point `80.0`, expected u16"},
      {R"({"type":"terminal_resize","session_id":"t1","cols":"80","rows":24})",
       "invalid type: string \"80\", expected u16"},
      {R"({"type":"terminal_resize","session_id":"t1"})", "missing field `cols`"},
      {R"({"type":"terminal_resize","session_id":"t1","cols":80})", "missing field `rows`"},
      {R"({"type":"terminal_input","session_id":"t1"})", "missing field `data_base64`"},
      {R"({"type":"terminal_request","session_id":"t1","user":null,"user":"bob"})", "duplicate field `user`"},
      {R"({"type":"terminal_request","session_id":"t1","operator_name":7})", "invalid type: integer `7`, expected a string"},
      {R"(["terminal_resize","t1",80])",
       "invalid length 2, expected struct variant ServerMessage::TerminalResize with 3 elements"},
      {R"(["terminal_close"])", "invalid length 0, expected struct variant ServerMessage::TerminalClose with 1 element"},
  };
  expect_decode_errors(cases);
}

TEST(TerminalCommands, DiagnosticFormHidesTypedBytes) {
  // Only the typed data is replaced by the marker, which has no quotes and so differs from a
  // string value; session id and user stay readable. The missing operator_name prints as None.
  const TextCase cases[] = {
      {R"({"type":"terminal_input","session_id":"t1","data_base64":"aHVudGVyMgo="})",
       R"(TerminalInput { session_id: "t1", data_base64: <redacted> })"},
      {R"({"type":"terminal_request","session_id":"t1","user":"bob"})",
       R"(TerminalRequest { session_id: "t1", operator_name: None, user: Some("bob") })"},
      {R"({"type":"terminal_resize","session_id":"t1","cols":80,"rows":24})",
       R"(TerminalResize { session_id: "t1", cols: 80, rows: 24 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(server_message_debug_string(decode_or_throw(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace jorv::testing
