/*
 * Checks the messages of a remote desktop session: three kinds of opening request, ICE candidates,
 * input, clipboard, display and quality control, logs and closing. Tables of input and expected
 * text cover round trips and errors, and messages with a nested codec are assembled around one
 * shared codec record. One test starts from a typed value instead, writes it and reads it back, so
 * that a field lost on either side shows. The others compare diagnostic strings, which must name
 * enumerations by variant and keep ICE credentials and typed or copied text hidden.
 */
#include "shared/server/remote_desktop_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/server_message.h"
#include "tests/shared/server/server_test_support.h"
#include "tests/shared/wire/fill_all_fields.h"

namespace jorv::testing {
namespace {

// A complete, valid codec record, so an error in a text built around it comes from the other
// fields.
constexpr std::string_view kCodec = R"({"codec":"vp9","target_width":1280,"target_height":720,"target_fps":30})";

std::string with_codec(std::string_view before, std::string_view after) {
  // Nothing is added at the joins: before has to end right after "codec": and after has to start
  // with a comma or the closing brace.
  return std::string(before) + std::string(kCodec) + std::string(after);
}

TEST(RemoteDesktopCommands, RoundTripWithDefaultsAndAbsentValuesWritten) {
  // Only the required fields are given. The output shows the three that get filled in: an empty
  // ice_servers, a null operator_name and the auto backend.
  const std::string request_in = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)", "}");
  const std::string request_out = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
                                             R"(,"ice_servers":[],"operator_name":null,"linux_capture_backend":"auto"})");
  // Three servers cover the ways a login can be partial: none at all, a null username with a
  // credential, and a username alone. The unknown note is there to be dropped.
  const std::string ice_in = with_codec(
      R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
      R"(,"ice_servers":[{"urls":["stun:a"]},{"urls":[],"username":null,"credential":"pw"},{"urls":["turn:b","turn:c"],"username":"u","note":1}],"operator_name":"Ann","linux_capture_backend":"drm_kms"})");
  // Within a server an absent username or credential is left out, unlike the message's own
  // operator_name, which is written as null when absent. Server order and an empty urls list are
  // kept.
  const std::string ice_out = with_codec(
      R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
      R"(,"ice_servers":[{"urls":["stun:a"]},{"urls":[],"credential":"pw"},{"urls":["turn:b","turn:c"],"username":"u"}],"operator_name":"Ann","linux_capture_backend":"drm_kms"})");
  // This message carries a target size and rate of its own beside those inside codec. They are 0
  // here and 1280, 720 and 30 there, so mixing up the two would show. Decoding accepts 0 for all
  // three.
  const std::string web_in = with_codec(
      R"({"type":"remote_desktop_web_codecs_request","session_id":"s1","target_width":0,"target_height":0,"target_fps":0,"codec":)",
      "}");
  const std::string web_out = with_codec(
      R"({"type":"remote_desktop_web_codecs_request","session_id":"s1","target_width":0,"target_height":0,"target_fps":0,"codec":)",
      R"(,"display_id":null,"operator_name":null,"linux_capture_backend":"auto"})");
  // Absent optional values of these messages are written as null, but an input event leaves its
  // display_id out. For input, events is unknown and dropped, and the members of event are
  // reordered with kind first. A since with an offset is written in UTC, 10:15 at +02:00 becoming
  // 08:15Z. 4294967295 and 255 are the top of u32 and u8. In positional rows nested records can be
  // arrays as well: ["h264_software",1,2,3] fills a codec, and [["stun:a"],"u"] a server whose
  // credential is left off the end.
  const TextCase cases[] = {
      {request_in, request_out},
      {ice_in, ice_out},
      {web_in, web_out},
      {R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1920,"target_height":1080,"target_fps":15,"display_id":null})",
       R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1920,"target_height":1080,"target_fps":15,"display_id":null,"target_quality":null,"operator_name":null,"linux_capture_backend":"auto"})"},
      {R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1,"target_height":2,"target_fps":3,"display_id":4294967295,"target_quality":255,"operator_name":"Ann","linux_capture_backend":"screenshot_tool"})",
       R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1,"target_height":2,"target_fps":3,"display_id":4294967295,"target_quality":255,"operator_name":"Ann","linux_capture_backend":"screenshot_tool"})"},
      {R"({"type":"remote_desktop_ice","session_id":"s1","candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})",
       R"({"type":"remote_desktop_ice","session_id":"s1","candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdp_mid":null,"sdp_m_line_index":null})"},
      {R"({"type":"remote_desktop_ice","session_id":"s1","candidate":"c","sdp_mid":"0","sdp_m_line_index":0})",
       R"({"type":"remote_desktop_ice","session_id":"s1","candidate":"c","sdp_mid":"0","sdp_m_line_index":0})"},
      {R"({"type":"remote_desktop_close","session_id":"s1","reason":"operator_closed"})",
       R"({"type":"remote_desktop_close","session_id":"s1","reason":"operator_closed","force_uninstall":false})"},
      {R"({"type":"input","session_id":"s1","event":{"y":2,"kind":"pointer_move","x":1},"events":[]})",
       R"({"type":"input","session_id":"s1","event":{"kind":"pointer_move","x":1,"y":2}})"},
      {R"({"type":"remote_desktop_control","session_id":"s1"})",
       R"({"type":"remote_desktop_control","session_id":"s1","max_bitrate_kbps":null,"target_fps":null,"target_width":null,"target_height":null,"codec":null})"},
      {R"({"type":"remote_desktop_control","session_id":"s1","codec":"av1","target_fps":60,"max_bitrate_kbps":8000})",
       R"({"type":"remote_desktop_control","session_id":"s1","max_bitrate_kbps":8000,"target_fps":60,"target_width":null,"target_height":null,"codec":"av1"})"},
      {R"({"type":"remote_desktop_select_display","session_id":"s1","display_id":2})",
       R"({"type":"remote_desktop_select_display","session_id":"s1","display_id":2})"},
      {R"({"type":"remote_desktop_input","session_id":"s1","events":[]})",
       R"({"type":"remote_desktop_input","session_id":"s1","events":[]})"},
      {R"({"type":"remote_desktop_input","session_id":"s1","events":[{"kind":"key","code":"enter","down":true,"text":""},{"kind":"pointer_wheel","x":5,"y":5,"dx":0,"dy":-120,"display_id":1}]})",
       R"({"type":"remote_desktop_input","session_id":"s1","events":[{"kind":"key","code":"enter","down":true,"text":""},{"kind":"pointer_wheel","x":5,"y":5,"dx":0,"dy":-120,"display_id":1}]})"},
      {R"({"type":"set_input_blocked","session_id":"s1","blocked":true})",
       R"({"type":"set_input_blocked","session_id":"s1","blocked":true})"},
      {R"({"type":"get_remote_clipboard","session_id":"s1","text":"x"})",
       R"({"type":"get_remote_clipboard","session_id":"s1"})"},
      {R"({"type":"remote_desktop_logs_request","request_id":"r1"})",
       R"({"type":"remote_desktop_logs_request","request_id":"r1","since":null})"},
      {R"({"type":"remote_desktop_logs_request","request_id":"r1","since":"2026-03-01T10:15:00+02:00"})",
       R"({"type":"remote_desktop_logs_request","request_id":"r1","since":"2026-03-01T08:15:00Z"})"},
      // The positional form: only fields with a declared default may be left off the end.
      {R"(["remote_desktop_close","s1","operator_closed"])",
       R"({"type":"remote_desktop_close","session_id":"s1","reason":"operator_closed","force_uninstall":false})"},
      {R"(["remote_desktop_control","s1",null,null,null,null])",
       R"({"type":"remote_desktop_control","session_id":"s1","max_bitrate_kbps":null,"target_fps":null,"target_width":null,"target_height":null,"codec":null})"},
      {R"(["remote_desktop_ice","s1","c",null,null])",
       R"({"type":"remote_desktop_ice","session_id":"s1","candidate":"c","sdp_mid":null,"sdp_m_line_index":null})"},
      {R"(["remote_desktop_request","s1","v=0",["h264_software",1,2,3]])",
       R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":{"codec":"h264_software","target_width":1,"target_height":2,"target_fps":3},"ice_servers":[],"operator_name":null,"linux_capture_backend":"auto"})"},
      {R"(["remote_desktop_request","s1","v=0",["h264_software",1,2,3],[[["stun:a"],"u"]]])",
       R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":{"codec":"h264_software","target_width":1,"target_height":2,"target_fps":3},"ice_servers":[{"urls":["stun:a"],"username":"u"}],"operator_name":null,"linux_capture_backend":"auto"})"},
      {R"(["remote_desktop_logs_request","r1"])",
       R"({"type":"remote_desktop_logs_request","request_id":"r1","since":null})"},
      {R"({"type":"remote_desktop_close","session_id":"s1","reason":{"ice_failed":null}})",
       R"({"type":"remote_desktop_close","session_id":"s1","reason":"ice_failed","force_uninstall":false})"},
  };
  // Being optional is not the same as having a default in the positional form.
  // remote_desktop_control may drop only its last field, codec, so its four nulls must be present,
  // and remote_desktop_ice needs both of its nulls. A keyed object may leave all of these out.
  expect_round_trips(cases);
}

TEST(RemoteDesktopCommands, Errors) {
  // Both target_fps and codec are missing; target_fps is reported because it comes first in
  // declared order.
  const std::string no_fps_no_codec = R"({"type":"remote_desktop_web_codecs_request","session_id":"s1","target_width":1,"target_height":2})";
  // The empty-list default covers an absent field, not a null one.
  const std::string ice_servers_null = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
                                           R"(,"ice_servers":null})");
  const std::string urls_string = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
                                             R"(,"ice_servers":[{"urls":"stun:a"}]})");
  // The first server is valid, as an empty urls list is allowed. The error comes from the second,
  // where the field is absent.
  const std::string no_urls = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
                                         R"(,"ice_servers":[{"urls":[]},{"username":"u"}]})");
  const std::string ice_not_record = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
                                                R"(,"ice_servers":["stun:a"]})");
  // The auto default applies only when the field is absent, so null is read as an enumeration
  // value and refused.
  const std::string backend_null = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
                                              R"(,"linux_capture_backend":null})");
  // The null counts as the first occurrence, so the repeat is refused rather than letting the
  // later value win.
  const std::string operator_twice = with_codec(R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
                                                R"(,"operator_name":null,"operator_name":"Ann"})");
  // Each enumeration accepts only its own names: auto is a capture backend, not a codec. 256 and
  // -1 for target_quality are integers out of range, hence "invalid value", while 1.5 is the wrong
  // type. One bad element fails the whole list, and the error does not give its position, as the
  // third pointer_move shows. Positional arrays have two errors: a short one gives the index of
  // the first field that cannot be filled, a long one the full count, 7 against 6 or 4 against 3
  // for a server.
  const TextCase cases[] = {
      {no_fps_no_codec, "missing field `target_fps`"},
      {ice_servers_null, "invalid type: null, expected a sequence"},
      {urls_string, "invalid type: string \"stun:a\", expected a sequence"},
      {no_urls, "missing field `urls`"},
      {ice_not_record, "invalid type: string \"stun:a\", expected struct IceServer"},
      {backend_null, "invalid type: null, expected string or map"},
      {operator_twice, "duplicate field `operator_name`"},
      {R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":{"codec":"auto","target_width":1,"target_height":2,"target_fps":3}})",
       "unknown variant `auto`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":"vp9"})",
       "invalid type: string \"vp9\", expected struct NegotiatedCodec"},
      {R"({"type":"remote_desktop_close","session_id":"s1","reason":"operator_closed","force_uninstall":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"remote_desktop_close","session_id":"s1","reason":"closed"})",
       "unknown variant `closed`, expected one of `operator_closed`, `agent_closed`, `agent_disconnected`, "
       "`server_shutdown`, `protocol_error`, `timeout`, `codec_negotiation_failed`, `ice_failed`"},
      {R"({"type":"remote_desktop_close","session_id":"s1","reason":"timeout","force_uninstall":false,"force_uninstall":true})",
       "duplicate field `force_uninstall`"},
      {R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1,"target_height":2,"target_fps":3,"target_quality":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1,"target_height":2,"target_fps":3,"target_quality":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1,"target_height":2,"target_fps":3,"display_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1.5,"target_height":2,"target_fps":3})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"input","session_id":"s1","events":[]})", "missing field `event`"},
      {R"({"type":"input","session_id":"s1","event":"key"})",
       "invalid type: string \"key\", expected internally tagged enum InputEvent"},
      {R"({"type":"remote_desktop_input","session_id":"s1","events":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"remote_desktop_input","session_id":"s1","events":[{"kind":"pointer_move","x":1,"y":2},{"kind":"pointer_move","x":1,"y":2},{"kind":"pointer_move","x":1}]})",
       "missing field `y`"},
      {R"({"type":"set_input_blocked","session_id":"s1","blocked":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"remote_desktop_control","session_id":"s1","codec":"VP9"})",
       "unknown variant `VP9`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {R"({"type":"remote_desktop_logs_request","request_id":"r1","since":"yesterday"})",
       "input contains invalid characters"},
      {R"({"type":"get_remote_clipboard"})", "missing field `session_id`"},
      {R"(["remote_desktop_ice","s1","c",null])",
       "invalid length 3, expected struct variant ServerMessage::RemoteDesktopIce with 4 elements"},
      {R"(["remote_desktop_control","s1",null,null,null])",
       "invalid length 4, expected struct variant ServerMessage::RemoteDesktopControl with 6 elements"},
      {R"(["remote_desktop_request","s1","v=0"])",
       "invalid length 2, expected struct variant ServerMessage::RemoteDesktopRequest with 6 elements"},
      {R"(["get_remote_clipboard"])",
       "invalid length 0, expected struct variant ServerMessage::GetRemoteClipboard with 1 element"},
      {R"(["remote_desktop_request","s1","v=0",["h264_software",1,2]])",
       "invalid length 3, expected struct NegotiatedCodec with 4 elements"},
      {R"(["remote_desktop_request","s1","v=0",["h264_software",1,2,3],[[[],null,null,4]]])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"(["remote_desktop_request","s1","v=0",["h264_software",1,2,3],[],null,"auto",7])",
       "invalid length 7, expected 6 elements in sequence"},
  };
  expect_decode_errors(cases);
}

TEST(RemoteDesktopCommands, IceServerWithEveryFieldSetReadsBackAsItself) {
  // A member added to IceServer without a table row stops the build here, before the round trip
  // below can pass without covering it.
  static_assert(wire::testing::table_covers_members<IceServer>(), "IceServer has a member without a table row");
  server_msg::RemoteDesktopRequest request;
  // The first server has its fields filled, so one that is written but not read, or the reverse,
  // breaks the equality. The second sets credential without username, which checks that the gap
  // does not move the value into the wrong field.
  request.ice_servers = {wire::testing::fill_all_fields<IceServer>(), IceServer{{"stun:a"}, std::nullopt, "c"}};
  const ServerMessage msg = request;
  // Comparing whole messages also covers the fields of request that were left at their defaults.
  EXPECT_EQ(decode_or_throw(server_message_to_json_bytes(msg)), msg);
}

TEST(RemoteDesktopCommands, DiagnosticFormHidesIceCredentialsAndUserNames) {
  // The first server has both a username and a credential and the second has neither, so both
  // outcomes are seen: a hidden value still shows that it is present, and an absent one is None.
  // operator_name is not hidden.
  const std::string text = with_codec(
      R"({"type":"remote_desktop_request","session_id":"s1","sdp":"v=0","codec":)",
      R"(,"ice_servers":[{"urls":["turn:t"],"username":"1700000000:alice","credential":"hunter2"},{"urls":["stun:s"]}],"operator_name":"Ann"})");
  const std::string debug = server_message_debug_string(decode_or_throw(text));
  EXPECT_EQ(debug,
            R"(RemoteDesktopRequest { session_id: "s1", sdp: "v=0", codec: NegotiatedCodec { codec: Vp9, target_width: 1280, target_height: 720, target_fps: 30 }, )"
            R"(ice_servers: [IceServer { urls: ["turn:t"], username: Some(<redacted>), credential: Some(<redacted>) }, )"
            R"(IceServer { urls: ["stun:s"], username: None, credential: None }], operator_name: Some("Ann"), linux_capture_backend: Auto })");
  // These two checks do not depend on the layout: if the expected text above were updated with the
  // values visible in it, they would still fail.
  EXPECT_EQ(debug.find("hunter2"), std::string::npos);
  EXPECT_EQ(debug.find("alice"), std::string::npos);
}

TEST(RemoteDesktopCommands, DiagnosticFormShowsEnumerationsByVariantName) {
  // Optional values that are set are wrapped in Some, while a required one such as reason stands
  // bare. A since time appears without quotes and keeps its fraction, here .250.
  const TextCase cases[] = {
      {R"({"type":"remote_desktop_control","session_id":"s1","codec":"h264_hardware","target_fps":60})",
       R"(RemoteDesktopControl { session_id: "s1", max_bitrate_kbps: None, target_fps: Some(60), target_width: None, target_height: None, codec: Some(H264Hardware) })"},
      {R"({"type":"remote_desktop_close","session_id":"s1","reason":"codec_negotiation_failed"})",
       R"(RemoteDesktopClose { session_id: "s1", reason: CodecNegotiationFailed, force_uninstall: false })"},
      {R"({"type":"input","session_id":"s1","event":{"kind":"pointer_move","x":100,"y":200}})",
       R"(Input { session_id: "s1", event: PointerMove { x: 100, y: 200, display_id: None } })"},
      {R"({"type":"remote_desktop_logs_request","request_id":"r1","since":"2026-03-01T08:15:00.250Z"})",
       R"(RemoteDesktopLogsRequest { request_id: "r1", since: Some(2026-03-01T08:15:00.250Z) })"},
  };
  for (const auto& c : cases) {
    // Names the input of the failing row, as the loop goes on after a mismatch.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(server_message_debug_string(decode_or_throw(c.input)), c.expected);
  }
}

TEST(RemoteDesktopCommands, DiagnosticFormHidesTypedAndCopiedText) {
  // Three kinds of event carry text, and each has to hide it. The code of the key event stays
  // visible, but Printable does not tell which character was typed.
  const std::string debug = server_message_debug_string(decode_or_throw(
      R"({"type":"remote_desktop_input","session_id":"s1","events":[{"kind":"key","code":"printable","down":true,"text":"p"},{"kind":"clipboard_set","text":"s3cret"},{"kind":"input_text","text":"pa55word"}]})"));
  // Only the diagnostic string hides the text; the JSON form still writes the text member, as the
  // key event in the round trip table shows.
  EXPECT_EQ(debug,
            R"(RemoteDesktopInput { session_id: "s1", events: [Key { code: Printable, down: true, text: <redacted> }, )"
            R"(ClipboardSet { text: <redacted> }, InputText { text: <redacted> }] })");
}

}  // namespace
}  // namespace jorv::testing
