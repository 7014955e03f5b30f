/*
 * Pins down the JSON lines that carry helper requests and responses, the wording of decode errors,
 * and the diagnostic strings made from the messages. Table tests push an input line through decode
 * and then encode, so one string shows both what was accepted and the form it is written back in.
 * Later tests go the other way: they build message values, encode them and expect an equal value
 * back, once through the decode functions and once through the direct reader. The tests share no
 * mutable state, so their order does not matter.
 */
#include "agent/desktop/macos_helper_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/fill_all_fields.h"
#include "tests/shared/wire/read_direct.h"

namespace jorv {
namespace {

// Both members are views, so the text behind them must outlive the table. That is why the error
// tests keep their composed `unknown` string in a local declared ahead of the array.
struct Case {
  std::string_view input;
  std::string_view expected;  // "ok <written back>" or "error <text>"
};

// Folds success and failure into one string so that a table row can expect either. Because a
// decoded request is encoded again, the result shows what decoding dropped:
// `{"type":"shutdown","force":true}` comes back as `ok {"type":"shutdown"}`.
std::string request_outcome(std::string_view line) {
  auto r = decode_helper_request(line);
  if (!r) return "error " + r.error().text();
  std::string out = "ok ";
  encode_helper_request(out, *r);
  return out;
}

// Works as request_outcome does, but through the response pair of functions. The "ok " prefix is
// already in the string when the encoder runs, so the encoder has to append.
std::string response_outcome(std::string_view line) {
  auto r = decode_helper_response(line);
  if (!r) return "error " + r.error().text();
  std::string out = "ok ";
  encode_helper_response(out, *r);
  return out;
}

// The order and the backquotes are part of the compared text. A new request kind, or a change in
// the order the decoder lists them, has to be repeated here.
constexpr std::string_view kRequestTags =
    "expected one of `session_start`, `session_stop`, `list_displays`, `select_display`, `input`, `clipboard_set`, "
    "`clipboard_get`, `query_permissions`, `shutdown`";
constexpr std::string_view kResponseTags = "expected one of `ack`, `displays`, `clipboard`, `permissions`, `error`";

TEST(HelperRequest, RoundTrip) {
  // Members that a kind does not use are skipped without a type check, so `"text":1` passes in a
  // session_start although clipboard_set needs a string there. The tag may follow the other
  // members, yet it is written first. 4294967295 is the largest u32 and must survive unchanged. A
  // message may also be an array whose first element is the tag and whose remaining elements are
  // the fields by position.
  const Case cases[] = {
      {R"({"type":"query_permissions"})", R"(ok {"type":"query_permissions"})"},
      {R"({"type":"shutdown","force":true})", R"(ok {"type":"shutdown"})"},
      {R"({"type":"list_displays","display_id":"x"})", R"(ok {"type":"list_displays"})"},
      {R"({"type":"clipboard_get"})", R"(ok {"type":"clipboard_get"})"},
      {R"({"display_id":2,"type":"select_display"})", R"(ok {"type":"select_display","display_id":2})"},
      {R"({"type":"select_display","display_id":4294967295})", R"(ok {"type":"select_display","display_id":4294967295})"},
      {R"({"type":"session_start","session_id":"s1","text":1})", R"(ok {"type":"session_start","session_id":"s1"})"},
      {R"({"type":"session_stop","session_id":"s1"})", R"(ok {"type":"session_stop","session_id":"s1"})"},
      {R"({"type":"input","events":[]})", R"(ok {"type":"input","events":[]})"},
      {R"({"type":"input","events":[{"y":2,"x":1,"kind":"pointer_move"},{"kind":"key","code":"tab","down":true,"text":""}]})",
       R"(ok {"type":"input","events":[{"kind":"pointer_move","x":1,"y":2},{"kind":"key","code":"tab","down":true,"text":""}]})"},
      {R"({"type":"clipboard_set","text":"a\"b\n"})", R"(ok {"type":"clipboard_set","text":"a\"b\n"})"},
      {R"(["list_displays"])", R"(ok {"type":"list_displays"})"},
      {R"(["select_display",3])", R"(ok {"type":"select_display","display_id":3})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.input), c.expected) << c.input;
}

TEST(HelperRequest, Errors) {
  // Columns count from 1 and point at the last character read. In `{"type":"ping"}` the brace is
  // column 1, the key fills 2 to 7, the colon is 8 and `"ping"` fills 9 to 14, hence column 14.
  const std::string unknown = "error unknown variant `ping`, " + std::string(kRequestTags) + " at line 1 column 14";
  // Errors about the tag or the outer shape end with a position, while errors about a kind's own
  // fields carry none. A repeated tag is reported at the end of the second key: in the shutdown
  // row that key fills columns 20 to 25. In the array form the tag is not counted, so
  // `["select_display",3,4]` has length 2 and `["select_display"]` has length 0.
  const Case cases[] = {
      {R"({"type":"ping"})", unknown},
      {R"({"type":"select_display","display_id":4294967296})", "error invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"select_display","display_id":-1})", "error invalid value: integer `-1`, expected u32"},
      {R"({"type":"select_display","display_id":2.5})", "error invalid type: floating point `2.5`, expected u32"},
      {R"({"type":"select_display","display_id":1,"display_id":2})", "error duplicate field `display_id`"},
      {R"({"type":"clipboard_set"})", "error missing field `text`"},
      {R"({"type":"clipboard_set","text":null})", "error invalid type: null, expected a string"},
      {R"({"type":"session_start","session_id":"a","session_id":"b"})", "error duplicate field `session_id`"},
      {R"({"type":"session_stop"})", "error missing field `session_id`"},
      {R"({"type":"input","events":[{"kind":"pointer_move","x":1}]})", "error missing field `y`"},
      {R"({"type":"input","events":{}})", "error invalid type: map, expected a sequence"},
      {R"({"type":"shutdown","type":"shutdown"})", "error duplicate field `type` at line 1 column 25"},
      {"{}", "error missing field `type` at line 1 column 2"},
      {R"({"type":7})", "error invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"null", "error invalid type: null, expected internally tagged enum HelperRequest at line 1 column 4"},
      {"12", "error invalid type: integer `12`, expected internally tagged enum HelperRequest at line 1 column 2"},
      {"true", "error invalid type: boolean `true`, expected internally tagged enum HelperRequest at line 1 column 4"},
      {R"("ack")", "error invalid type: string \"ack\", expected internally tagged enum HelperRequest at line 1 column 5"},
      {"[]", "error missing field `type` at line 1 column 2"},
      {R"(["select_display"])", "error invalid length 0, expected struct variant HelperRequest::SelectDisplay with 1 element"},
      {R"(["select_display",3,4])", "error invalid length 2, expected 1 element in sequence"},
      {R"(["shutdown",1])", "error invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.input), c.expected) << c.input;
}

TEST(HelperResponse, RoundTrip) {
  // A clipboard response without `text` reads the same as one with null, and both are written with
  // an explicit null. An empty string stays distinct from them, so "no text" and "empty text" are
  // not mixed up. In the array form the permission state may itself be an array, with its values
  // in the order in which the members are written.
  const Case cases[] = {
      {R"({"type":"ack","message":"x"})", R"(ok {"type":"ack"})"},
      {R"({"type":"displays","displays":[]})", R"(ok {"type":"displays","displays":[]})"},
      {R"({"type":"displays","displays":[{"is_primary":true,"id":1,"name":"Built-in","width":1512,"height":982,"x":0,"y":-10}]})",
       R"(ok {"type":"displays","displays":[{"id":1,"name":"Built-in","width":1512,"height":982,"x":0,"y":-10,"is_primary":true}]})"},
      {R"({"type":"clipboard"})", R"(ok {"type":"clipboard","text":null})"},
      {R"({"type":"clipboard","text":null})", R"(ok {"type":"clipboard","text":null})"},
      {R"({"type":"clipboard","text":""})", R"(ok {"type":"clipboard","text":""})"},
      {R"({"type":"permissions","state":{"display_count":1,"input_monitoring":true,"accessibility":true,"screen_recording":true,"x":0}})",
       R"(ok {"type":"permissions","state":{"screen_recording":true,"accessibility":true,"input_monitoring":true,"display_count":1}})"},
      {R"({"type":"error","message":"clipboard unavailable"})", R"(ok {"type":"error","message":"clipboard unavailable"})"},
      {R"(["clipboard",null])", R"(ok {"type":"clipboard","text":null})"},
      {R"(["permissions",[true,false,false,2]])",
       R"(ok {"type":"permissions","state":{"screen_recording":true,"accessibility":false,"input_monitoring":false,"display_count":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(response_outcome(c.input), c.expected) << c.input;
}

TEST(HelperResponse, Errors) {
  // The misspelt tag with its quotes takes 12 characters, columns 9 to 20, so the error points at
  // column 20.
  const std::string unknown = "error unknown variant `permission`, " + std::string(kResponseTags) + " at line 1 column 20";
  // Several rows hold more than one mistake and so fix which is reported first. A repeated
  // `accessibility` wins over the absent `screen_recording`, because duplicates are noticed while
  // reading and gaps only at the end. In `[true,null,false]` the null is reported before the short
  // length. An empty state names the first member in written order. Unlike the object form, the
  // array form of clipboard may not leave out its element.
  const Case cases[] = {
      {R"({"type":"permission"})", unknown},
      {R"({"type":"permissions","state":{"screen_recording":true,"accessibility":true,"input_monitoring":true}})",
       "error missing field `display_count`"},
      {R"({"type":"permissions","state":{"screen_recording":true,"accessibility":null,"input_monitoring":true,"display_count":1}})",
       "error invalid type: null, expected a boolean"},
      {R"({"type":"permissions","state":"granted"})", "error invalid type: string \"granted\", expected struct PermissionState"},
      {R"({"type":"permissions","state":{}})", "error missing field `screen_recording`"},
      {R"({"type":"permissions","state":{"accessibility":true,"accessibility":true}})", "error duplicate field `accessibility`"},
      {R"({"type":"permissions","state":{"screen_recording":true,"accessibility":true,"input_monitoring":true,"display_count":-1}})",
       "error invalid value: integer `-1`, expected u32"},
      {R"({"type":"permissions"})", "error missing field `state`"},
      {R"(["permissions",[true,false,false]])", "error invalid length 3, expected struct PermissionState with 4 elements"},
      {R"(["permissions",[true,false,false,1,5]])", "error invalid length 5, expected 4 elements in sequence"},
      {R"(["permissions",[true,null,false]])", "error invalid type: null, expected a boolean"},
      {R"({"type":"clipboard","text":5})", "error invalid type: integer `5`, expected a string"},
      {R"({"type":"error"})", "error missing field `message`"},
      {R"({"type":"displays","displays":null})", "error invalid type: null, expected a sequence"},
      {R"({"type":"displays","displays":[{"id":1}]})", "error missing field `name`"},
      {R"(["clipboard"])", "error invalid length 0, expected struct variant HelperResponse::Clipboard with 1 element"},
      {R"(["ack",1])", "error invalid length 1, expected 0 elements in sequence"},
      {"null", "error invalid type: null, expected internally tagged enum HelperResponse at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(response_outcome(c.input), c.expected) << c.input;
}

// Clipboard contents can hold passwords, so the debug strings replace them with `<redacted>`. Text
// typed through key events gets the same treatment, while ids, flags and numbers stay readable.
TEST(HelperMessages, DiagnosticFormsHideClipboardText) {
  // None and Some stay apart, so a reader of the output learns whether there was text but not what
  // it said. Error messages and display names are printed in full with quotes and line feeds
  // escaped; an error response must therefore not be given clipboard text.
  const std::pair<HelperResponse, std::string_view> responses[] = {
      {helper_resp::Ack{}, "Ack"},
      {helper_resp::Displays{}, "Displays { displays: [] }"},
      {helper_resp::Displays{{DisplayInfo{1, "A", 2, 3, -4, 5, true}, DisplayInfo{2, "B", 1, 1, 0, 0, false}}},
       R"(Displays { displays: [DisplayInfo { id: 1, name: "A", width: 2, height: 3, x: -4, y: 5, is_primary: true }, )"
       R"(DisplayInfo { id: 2, name: "B", width: 1, height: 1, x: 0, y: 0, is_primary: false }] })"},
      {helper_resp::Clipboard{std::nullopt}, "Clipboard { text: None }"},
      {helper_resp::Clipboard{"pass\"word\n"}, "Clipboard { text: Some(<redacted>) }"},
      {helper_resp::Permissions{PermissionState{true, false, false, 2}},
       "Permissions { state: PermissionState { screen_recording: true, accessibility: false, input_monitoring: false, "
       "display_count: 2 } }"},
      {helper_resp::Error{"no \"grant\"\n"}, R"(Error { message: "no \"grant\"\n" })"},
  };
  for (const auto& [response, expected] : responses) EXPECT_EQ(helper_response_debug_string(response), expected);

  // The key event is nested inside Input, which shows that redaction reaches the events in the
  // list and not just top-level fields.
  const std::pair<HelperRequest, std::string_view> requests[] = {
      {helper_req::QueryPermissions{}, "QueryPermissions"},
      {helper_req::SelectDisplay{3}, "SelectDisplay { display_id: 3 }"},
      {helper_req::SessionStart{"s"}, R"(SessionStart { session_id: "s" })"},
      {helper_req::ClipboardSet{"hunter2"}, "ClipboardSet { text: <redacted> }"},
      {helper_req::Input{{input_event::Key{KeyName::Printable, true, "x"}}},
       "Input { events: [Key { code: Printable, down: true, text: <redacted> }] }"},
  };
  for (const auto& [request, expected] : requests) EXPECT_EQ(helper_request_debug_string(request), expected);

  EXPECT_EQ(permission_state_debug_string(PermissionState{false, true, true, 0}),
            "PermissionState { screen_recording: false, accessibility: true, input_monitoring: true, display_count: 0 }");
}

TEST(PermissionState, WrittenAndReadOnItsOwn) {
  // Starting from a non-empty string proves that the encoder appends and leaves the caller's
  // earlier text alone.
  std::string out = "state=";
  encode_permission_state(out, PermissionState{true, true, false, 3});
  EXPECT_EQ(out, R"(state={"screen_recording":true,"accessibility":true,"input_monitoring":false,"display_count":3})");

  // Builds the value tree by hand, so the state is read without any JSON text being parsed.
  wire::Value::Object members;
  members.push_back({"screen_recording", wire::Value::boolean(true)});
  members.push_back({"accessibility", wire::Value::boolean(false)});
  members.push_back({"input_monitoring", wire::Value::boolean(false)});
  members.push_back({"display_count", wire::Value::u64(1)});
  auto state = deserialize_permission_state(wire::Value::object(members));
  // ASSERT stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (PermissionState{true, false, false, 1}));

  // display_count was pushed last, so this removes exactly that member and leaves the other three
  // in place.
  members.pop_back();
  auto missing = deserialize_permission_state(wire::Value::object(members));
  ASSERT_FALSE(missing);
  // Compares the whole error, so the second part must be empty as well as the wording right.
  EXPECT_EQ(missing.error(), (wire::DecodeError{"missing field `display_count`", {}}));
}

TEST(HelperMessages, EveryKindWithEveryFieldSetReadsBackAsItself) {
  // These are checked at compile time: the test cannot be built while one of them is false, so a
  // gap shows up before the loops below run.
  static_assert(wire::testing::tables_cover_members<HelperRequest>());
  static_assert(wire::testing::tables_cover_members<HelperResponse>());
  static_assert(wire::testing::table_covers_members<PermissionState>());
  for (const HelperRequest& request : wire::testing::filled_kinds<HelperRequest>()) {
    std::string line;
    encode_helper_request(line, request);
    auto decoded = decode_helper_request(line);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(decoded) << line << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, request) << line;
  }
  for (const HelperResponse& response : wire::testing::filled_kinds<HelperResponse>()) {
    std::string line;
    encode_helper_response(line, response);
    auto decoded = decode_helper_response(line);
    ASSERT_TRUE(decoded) << line << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, response) << line;
  }
}

// Reads the encoder's output with read_direct in place of the decode functions, and requires that
// reader to accept it and give back an equal value.
TEST(HelperMessages, EveryWrittenKindIsReadInOnePass) {
  std::vector<HelperRequest> requests = wire::testing::filled_kinds<HelperRequest>();
  // Adds the initial values to the filled ones, so both sets go through the same check. The
  // reference is non-const so that each element can be moved into the list.
  for (HelperRequest& r : wire::testing::initial_kinds<HelperRequest>()) requests.push_back(std::move(r));
  for (const HelperRequest& request : requests) {
    std::string line;
    encode_helper_request(line, request);
    auto direct = wire::testing::read_direct<HelperRequest>(line);
    ASSERT_TRUE(direct) << line;
    EXPECT_EQ(*direct, request) << line;
  }
  std::vector<HelperResponse> responses = wire::testing::filled_kinds<HelperResponse>();
  for (HelperResponse& r : wire::testing::initial_kinds<HelperResponse>()) responses.push_back(std::move(r));
  for (const HelperResponse& response : responses) {
    std::string line;
    encode_helper_response(line, response);
    // A line that read_direct does not accept gives an empty result here and fails the test, even
    // if the ordinary decoder would take it.
    auto direct = wire::testing::read_direct<HelperResponse>(line);
    ASSERT_TRUE(direct) << line;
    EXPECT_EQ(*direct, response) << line;
  }
}

}  // namespace
}  // namespace jorv
