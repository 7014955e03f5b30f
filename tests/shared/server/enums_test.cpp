/*
 * Checks the text forms of the shared enumerations: the JSON string, the variant name used in
 * diagnostics and, for video codecs, a separate log spelling. One helper turns a read into a
 * single string, either the variant name or the error, so success and failure compare the same
 * way. The other walks an enumeration's name table, writes each value, reads it back through the
 * first helper and returns both name lists, which the tests compare with lists spelled out by
 * hand.
 */
#include "shared/enums.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/input_event.h"
#include "shared/wire/codec.h"

namespace jorv {
namespace {

// Reads one value of E from a JSON text, as a message reader would from a buffered member.
template <class E>
std::string read_enum(std::string_view text) {
  // The text is parsed whole and checked for trailing characters before the enumeration sees it,
  // so a syntax error wins over an unknown name. Only DecodeFailure becomes a string; another kind
  // of exception leaves the helper and fails the test.
  try {
    wire::Parser p(text);
    wire::Value v = p.parse_value();
    p.expect_end();
    return "ok " + std::string(wire::debug_name_of(wire::Codec<E>::read(v)));
  } catch (wire::DecodeFailure& f) {
    return "error " + f.error.text();
  }
}

// Every value written, its wire strings joined by spaces, and its variant names likewise.
template <class E>
std::pair<std::string, std::string> all_names() {
  std::string wire_names, debug_names;
  // The table's size sets the range, so enumerators have to be numbered from 0 without gaps and in
  // table order. For VideoCodec, i = 3 must be Vp9. A new enumerator needs its row at the same
  // index and an entry in the lists below.
  for (std::size_t i = 0; i < wire::EnumNames<E>::wire.size(); ++i) {
    const E v = static_cast<E>(i);
    std::string text;
    wire::Writer w(text);
    wire::Codec<E>::write(w, v);
    // text still holds the JSON quotes, which is why the expected lists contain them.
    wire_names += (i ? " " : "") + text;
    debug_names += (i ? " " : "") + wire::to_debug_string(v);
    // This has to be a non-fatal check: the ASSERT forms return without a value, which a function
    // returning a pair cannot do.
    EXPECT_EQ(read_enum<E>(text), "ok " + wire::to_debug_string(v)) << text;
  }
  return {wire_names, debug_names};
}

TEST(Enumerations, EveryValueWritesItsWireStringAndReadsBack) {
  // Adjacent literals join into one string, so the space before a closing quote at a line break is
  // part of the expected text.
  EXPECT_EQ(all_names<CloseReason>(),
            std::make_pair(std::string(R"("operator_closed" "agent_closed" "agent_disconnected" "server_shutdown" )"
                                       R"("protocol_error" "timeout" "codec_negotiation_failed" "ice_failed")"),
                           std::string("OperatorClosed AgentClosed AgentDisconnected ServerShutdown ProtocolError "
                                       "Timeout CodecNegotiationFailed IceFailed")));
  EXPECT_EQ(all_names<LinuxCaptureBackend>(),
            std::make_pair(std::string(R"("auto" "drm_kms" "pipewire_portal" "screenshot_tool")"),
                           std::string("Auto DrmKms PipewirePortal ScreenshotTool")));
  EXPECT_EQ(all_names<VideoCodec>(),
            std::make_pair(std::string(R"("h264_software" "h264_hardware" "h265_hardware" "vp9" "av1")"),
                           std::string("H264Software H264Hardware H265Hardware Vp9 Av1")));
  EXPECT_EQ(all_names<PowerActionKind>(),
            std::make_pair(std::string(R"("lock" "logoff" "reboot" "shutdown" "sas" "restart_service")"),
                           std::string("Lock Logoff Reboot Shutdown Sas RestartService")));
  EXPECT_EQ(all_names<MouseButton>(), std::make_pair(std::string(R"("none" "left" "middle" "right" "x1" "x2")"),
                                                     std::string("None Left Middle Right X1 X2")));
  EXPECT_EQ(all_names<KeyName>(),
            std::make_pair(
                std::string(R"("escape" "f1" "f2" "f3" "f4" "f5" "f6" "f7" "f8" "f9" "f10" "f11" "f12" "tab" )"
                            R"("caps_lock" "shift_left" "shift_right" "control_left" "control_right" "alt_left" )"
                            R"("alt_right" "meta_left" "meta_right" "enter" "numpad_enter" "backspace" "delete" )"
                            R"("insert" "home" "end" "page_up" "page_down" "arrow_up" "arrow_down" "arrow_left" )"
                            R"("arrow_right" "print_screen" "scroll_lock" "pause" "num_lock" "context_menu" "printable")"),
                std::string("Escape F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 Tab CapsLock ShiftLeft ShiftRight "
                            "ControlLeft ControlRight AltLeft AltRight MetaLeft MetaRight Enter NumpadEnter Backspace "
                            "Delete Insert Home End PageUp PageDown ArrowUp ArrowDown ArrowLeft ArrowRight PrintScreen "
                            "ScrollLock Pause NumLock ContextMenu Printable")));
}

TEST(Enumerations, ReadingErrorsAndTheSingleKeyForm) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Names match exactly, so case and a leading space count, and a number is refused even where it
  // would be a valid index, such as 2. A map with one key stands for the name if its value is null
  // or {}. The key is looked up before its value is judged: {"left":5} fails on the name,
  // {"vp9":0} on the value. Zero or two keys fail on the count, even when both names are known.
  const Case video[] = {
      {R"("vp9")", "ok Vp9"},
      {R"("VP9")", "error unknown variant `VP9`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {R"(" vp9")", "error unknown variant ` vp9`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {R"("auto")", "error unknown variant `auto`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {"0", "error invalid type: integer `0`, expected string or map"},
      {"2", "error invalid type: integer `2`, expected string or map"},
      {"null", "error invalid type: null, expected string or map"},
      {"true", "error invalid type: boolean `true`, expected string or map"},
      {"[]", "error invalid type: sequence, expected string or map"},
      {R"({"vp9":null})", "ok Vp9"},
      {R"({"vp9":{}})", "ok Vp9"},
      {"{}", "error invalid value: map, expected map with a single key"},
      {R"({"vp9":null,"av1":null})", "error invalid value: map, expected map with a single key"},
      {R"({"left":5})", "error unknown variant `left`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {R"({"vp9":0})", "error invalid type: integer `0`, expected unit"},
      {R"({"vp9":[]})", "error invalid type: sequence, expected unit"},
  };
  for (const auto& c : video) EXPECT_EQ(read_enum<VideoCodec>(c.input), c.expected) << c.input;
  EXPECT_EQ(read_enum<CloseReason>(R"("closed")"),
            "error unknown variant `closed`, expected one of `operator_closed`, `agent_closed`, `agent_disconnected`, "
            "`server_shutdown`, `protocol_error`, `timeout`, `codec_negotiation_failed`, `ice_failed`");
  EXPECT_EQ(read_enum<MouseButton>(R"("Left")"),
            "error unknown variant `Left`, expected one of `none`, `left`, `middle`, `right`, `x1`, `x2`");
  // The single-key form is not special to VideoCodec.
  EXPECT_EQ(read_enum<KeyName>(R"({"enter":null})"), "ok Enter");
}

TEST(Enumerations, VideoCodecLogFieldForm) {
  // Log fields have a third spelling with hyphens and short suffixes, so h264_software becomes
  // h264-sw, while vp9 and av1 match their JSON names. The pairs are listed by hand, so a new
  // codec needs a new row.
  const std::pair<VideoCodec, std::string_view> cases[] = {{VideoCodec::H264Software, "h264-sw"},
                                                           {VideoCodec::H264Hardware, "h264-hw"},
                                                           {VideoCodec::H265Hardware, "h265-hw"},
                                                           {VideoCodec::Vp9, "vp9"},
                                                           {VideoCodec::Av1, "av1"}};
  for (const auto& [codec, name] : cases) EXPECT_EQ(video_codec_log_name(codec), name);
}

}  // namespace
}  // namespace jorv
