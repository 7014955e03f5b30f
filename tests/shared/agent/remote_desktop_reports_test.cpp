/*
 * Checks how remote desktop and clipboard reports are read from JSON and written back, from
 * session set-up to video data and log lines. Each row goes through reread_agent_message under a
 * fixed envelope clock, and the returned string must match to the character. One test holds texts
 * that must be accepted, with the normalised form they are written in, the other texts that must
 * be refused, with the exact error. Together they show which values are limited to known names or
 * integer ranges and which are passed on as plain text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/agent_message.h"
#include "tests/shared/agent/agent_test_util.h"

namespace jorv::testing {
namespace {

// Filled by position in the tables below. Since the members share one type, the compiler cannot
// notice an input and an expected result that have changed places.
struct Case {
  std::string name;
  std::string text;
  // Starts with "ok " or "error ". After "ok " comes compact JSON in the order the writer uses,
  // which may differ from the order in the input.
  std::string expected;
};

// Stands at the end of the accepted results whose text had no envelope, so its time must be the
// one the fixed clock gives.
const std::string kEnv = R"("envelope":{"ts":"2026-03-01T08:15:00Z"})";
// An envelope that arrives with the message. Its time differs from the clock's and has
// microseconds, so the answer row fails if the time is replaced by the current one or cut to whole
// seconds.
const std::string kHelperEnv = R"("envelope":{"ts":"2026-02-28T23:00:00.123456Z"})";

void run_cases(const std::vector<Case>& cases) {
  // Covers the whole loop, since any text without an envelope takes its time from here.
  FixedEnvelopeClock clock;
  // A mismatch is recorded and the loop goes on, so later rows are still checked. The streamed
  // name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(reread_agent_message(c.text), c.expected) << c.name;
}

// Session set-up, displays and diagnostics, and the media, clipboard and log reports.
TEST(RemoteDesktopReports, ReadAndWrittenBack) {
  // The two ids that open the session reports, without a leading or trailing comma. The log
  // response carries a request_id and no session_id, so its rows spell out their fields.
  const std::string ds = R"("device_id":"d","session_id":"s")";
  run_cases({
      {"offer", R"({"type":"remote_desktop_offer",)" + ds +
                    R"(,"sdp":"v=0","codec":{"target_fps":30,"codec":"vp9","target_width":1280,"target_height":720}})",
       R"(ok {"type":"remote_desktop_offer",)" + ds +
           R"(,"sdp":"v=0","codec":{"codec":"vp9","target_width":1280,"target_height":720,"target_fps":30},)" + kEnv +
           "}"},
      {"answer keeps the helper's time", R"({"type":"remote_desktop_answer",)" + ds + R"(,"sdp":"v=0",)" + kHelperEnv + "}",
       R"(ok {"type":"remote_desktop_answer",)" + ds + R"(,"sdp":"v=0",)" + kHelperEnv + "}"},
      {"ice without mid and index", R"({"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c"})",
       R"(ok {"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_mid":null,"sdp_m_line_index":null,)" +
           kEnv + "}"},
      {"ice with nulls", R"({"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_mid":null,"sdp_m_line_index":null})",
       R"(ok {"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_mid":null,"sdp_m_line_index":null,)" +
           kEnv + "}"},
      {"ice with index 0 and the top index",
       R"({"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_mid":"0","sdp_m_line_index":0})",
       R"(ok {"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_mid":"0","sdp_m_line_index":0,)" + kEnv +
           "}"},
      {"ice with the top index",
       R"({"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_m_line_index":4294967295})",
       R"(ok {"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_mid":null,"sdp_m_line_index":4294967295,)" +
           kEnv + "}"},
      {"closed without detail", R"({"type":"remote_desktop_closed",)" + ds + R"(,"reason":"agent_closed"})",
       R"(ok {"type":"remote_desktop_closed",)" + ds + R"(,"reason":"agent_closed",)" + kEnv + "}"},
      {"closed with null detail", R"({"type":"remote_desktop_closed",)" + ds + R"(,"reason":"timeout","detail":null})",
       R"(ok {"type":"remote_desktop_closed",)" + ds + R"(,"reason":"timeout",)" + kEnv + "}"},
      {"closed with detail", R"({"type":"remote_desktop_closed",)" + ds + R"(,"reason":{"ice_failed":null},"detail":"x"})",
       R"(ok {"type":"remote_desktop_closed",)" + ds + R"(,"reason":"ice_failed","detail":"x",)" + kEnv + "}"},
      {"closed as an array without detail", R"(["remote_desktop_closed","d","s","protocol_error"])",
       R"(ok {"type":"remote_desktop_closed",)" + ds + R"(,"reason":"protocol_error",)" + kEnv + "}"},
      {"no displays", R"({"type":"remote_desktop_displays",)" + ds + R"(,"displays":[]})",
       R"(ok {"type":"remote_desktop_displays",)" + ds + R"(,"displays":[],)" + kEnv + "}"},
      {"displays as object and array",
       R"({"type":"remote_desktop_displays",)" + ds +
           R"(,"displays":[{"id":1,"name":"A","width":10,"height":20,"x":-1920,"y":-1080,"is_primary":true},)"
           R"([2,"B",30,40,0,0,false]]})",
       R"(ok {"type":"remote_desktop_displays",)" + ds +
           R"(,"displays":[{"id":1,"name":"A","width":10,"height":20,"x":-1920,"y":-1080,"is_primary":true},)"
           R"({"id":2,"name":"B","width":30,"height":40,"x":0,"y":0,"is_primary":false}],)" + kEnv + "}"},
      {"diagnostic with any code", R"({"type":"remote_desktop_diagnostic",)" + ds +
                                       R"(,"code":"never.written","severity":"fatal","message":"m"})",
       R"(ok {"type":"remote_desktop_diagnostic",)" + ds + R"(,"code":"never.written","severity":"fatal","message":"m",)" +
           kEnv + "}"},
      {"frame in any format and size 0", R"({"type":"remote_desktop_frame",)" + ds +
                                             R"(,"width":0,"height":4294967295,"format":"png","data_base64":"not base64!"})",
       R"(ok {"type":"remote_desktop_frame",)" + ds +
           R"(,"width":0,"height":4294967295,"format":"png","data_base64":"not base64!",)" + kEnv + "}"},
      {"video chunk", R"({"type":"remote_desktop_video_chunk",)" + ds +
                          R"(,"width":1920,"height":1080,"codec":"h265_hardware","is_keyframe":true,"data_base64":"AAAA"})",
       R"(ok {"type":"remote_desktop_video_chunk",)" + ds +
           R"(,"width":1920,"height":1080,"codec":"h265_hardware","is_keyframe":true,"data_base64":"AAAA",)" + kEnv +
           "}"},
      {"empty clipboard", R"({"type":"remote_clipboard",)" + ds + R"(,"text":""})",
       R"(ok {"type":"remote_clipboard",)" + ds + R"(,"text":"",)" + kEnv + "}"},
      {"clipboard with escapes", R"({"type":"remote_clipboard",)" + ds + R"(,"text":"a\tb\u001f\/é"})",
       R"(ok {"type":"remote_clipboard",)" + ds + R"(,"text":"a\tb\u001f/é",)" + kEnv + "}"},
      {"no log lines", R"({"type":"remote_desktop_logs_response","device_id":"d","request_id":"r","lines":[]})",
       R"(ok {"type":"remote_desktop_logs_response","device_id":"d","request_id":"r","lines":[],)" + kEnv + "}"},
      {"log lines", R"({"type":"remote_desktop_logs_response","device_id":"d","request_id":"r","lines":["a","b"]})",
       R"(ok {"type":"remote_desktop_logs_response","device_id":"d","request_id":"r","lines":["a","b"],)" + kEnv + "}"},
  });
}

// Close reasons and codecs must be one of the listed names, and a near match such as "h264" fails
// although h264_software exists. Diagnostic codes, severities and frame formats have no such
// check, as the accepted rows show. Keys are matched with their case: "Device_id" does not count
// as device_id, and the error names the missing field, not the unknown one.
TEST(RemoteDesktopReports, Refused) {
  // Keeps the ids valid, so a row built on it fails on the field it is about and not on an absent
  // id.
  const std::string ds = R"("device_id":"d","session_id":"s")";
  // A repeated key is refused before its second value is looked at: "width":1,"width":"x" reports
  // the duplicate, not the string, nor the other fields still absent. The index must fit u32, so
  // 4294967295 passes in the other test and 4294967296 fails here. The ICE array with three values
  // fails with length 3 because position 3, sdp_mid, must be given in array form, if only as null,
  // although an object may leave it out. Errors inside a display or codec name just the inner
  // field, without a path to it.
  run_cases({
      {"offer without codec", R"({"type":"remote_desktop_offer",)" + ds + R"(,"sdp":"v=0"})",
       "error missing field `codec`"},
      {"offer codec null", R"({"type":"remote_desktop_offer",)" + ds + R"(,"sdp":"v=0","codec":null})",
       "error invalid type: null, expected struct NegotiatedCodec"},
      {"offer with an unknown codec",
       R"({"type":"remote_desktop_offer",)" + ds +
           R"(,"sdp":"v=0","codec":{"codec":"h264","target_width":1,"target_height":1,"target_fps":1}})",
       "error unknown variant `h264`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {"answer sdp null", R"({"type":"remote_desktop_answer",)" + ds + R"(,"sdp":null})",
       "error invalid type: null, expected a string"},
      {"ice index too large", R"({"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_m_line_index":4294967296})",
       "error invalid value: integer `4294967296`, expected u32"},
      {"ice index negative", R"({"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_m_line_index":-1})",
       "error invalid value: integer `-1`, expected u32"},
      {"ice index fractional", R"({"type":"remote_desktop_ice",)" + ds + R"(,"candidate":"c","sdp_m_line_index":0.5})",
       "error invalid type: floating point `0.5`, expected u32"},
      {"ice array without mid and index", R"(["remote_desktop_ice","d","s","c"])",
       "error invalid length 3, expected struct variant AgentMessage::RemoteDesktopIce with 6 elements"},
      {"closed without reason", R"({"type":"remote_desktop_closed",)" + ds + "}", "error missing field `reason`"},
      {"closed with an unknown reason", R"({"type":"remote_desktop_closed",)" + ds + R"(,"reason":"bored"})",
       "error unknown variant `bored`, expected one of `operator_closed`, `agent_closed`, `agent_disconnected`, "
       "`server_shutdown`, `protocol_error`, `timeout`, `codec_negotiation_failed`, `ice_failed`"},
      {"closed with a key in other case", R"({"type":"remote_desktop_closed","Device_id":"d","session_id":"s","reason":"timeout"})",
       "error missing field `device_id`"},
      {"displays null", R"({"type":"remote_desktop_displays",)" + ds + R"(,"displays":null})",
       "error invalid type: null, expected a sequence"},
      {"display without flag", R"({"type":"remote_desktop_displays",)" + ds +
                                    R"(,"displays":[{"id":1,"name":"A","width":10,"height":20,"x":0,"y":0}]})",
       "error missing field `is_primary`"},
      {"display as a string", R"({"type":"remote_desktop_displays",)" + ds + R"(,"displays":["A"]})",
       "error invalid type: string \"A\", expected struct DisplayInfo"},
      {"diagnostic without message", R"({"type":"remote_desktop_diagnostic",)" + ds + R"(,"code":"c","severity":"info"})",
       "error missing field `message`"},
      {"frame width twice", R"({"type":"remote_desktop_frame",)" + ds + R"(,"width":1,"width":"x"})",
       "error duplicate field `width`"},
      {"frame height too large", R"({"type":"remote_desktop_frame",)" + ds +
                                     R"(,"width":0,"height":4294967296,"format":"jpeg","data_base64":""})",
       "error invalid value: integer `4294967296`, expected u32"},
      {"video keyframe as 1", R"({"type":"remote_desktop_video_chunk",)" + ds +
                                  R"(,"width":1,"height":1,"codec":"vp9","is_keyframe":1,"data_base64":""})",
       "error invalid type: integer `1`, expected a boolean"},
      {"video unknown codec", R"({"type":"remote_desktop_video_chunk",)" + ds +
                                  R"(,"width":1,"height":1,"codec":"h264","is_keyframe":true,"data_base64":""})",
       "error unknown variant `h264`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {"video without codec and data", R"({"type":"remote_desktop_video_chunk",)" + ds +
                                            R"(,"width":1,"height":1,"is_keyframe":true})",
       "error missing field `codec`"},
      {"clipboard without text", R"({"type":"remote_clipboard",)" + ds + "}", "error missing field `text`"},
      {"log lines null", R"({"type":"remote_desktop_logs_response","device_id":"d","request_id":"r","lines":null})",
       "error invalid type: null, expected a sequence"},
      {"log line a number", R"({"type":"remote_desktop_logs_response","device_id":"d","request_id":"r","lines":[1]})",
       "error invalid type: integer `1`, expected a string"},
      {"logs array short", R"(["remote_desktop_logs_response","d","r"])",
       "error invalid length 2, expected struct variant AgentMessage::RemoteDesktopLogsResponse with 4 elements"},
  });
}

}  // namespace
}  // namespace jorv::testing
