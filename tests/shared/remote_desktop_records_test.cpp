/*
 * Checks how three remote desktop records are read from JSON and written back, calling the codec
 * directly on a parsed value. Most tests are tables of inputs that go through expect_cases and
 * read_and_write_back, which turns success and failure alike into one string. The records differ
 * in strictness: the capabilities may leave out any field, whereas the negotiated codec and the
 * display entries need all of theirs. The remaining tests cover the default check, the diagnostic
 * form and a round trip with every field set.
 */
#include "shared/remote_desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shared/wire/fill_all_fields.h"

namespace jorv {
namespace {

// Both views point at string literals, so nothing has to be kept alive for them. There is no name,
// as the input itself labels a failure.
struct Case {
  std::string_view input;
  std::string_view expected;  // "ok <written back>" or "error <text>"
};

// Reads a T from a JSON text as a message reader does from a buffered member, and writes it back.
template <class T>
std::string read_and_write_back(std::string_view text) {
  // The whole text is parsed and checked for trailing content before the codec sees it, so a
  // syntax error wins over a wrong field. A DecodeFailure thrown at any step becomes the "error "
  // string.
  try {
    wire::Parser p(text);
    wire::Value v = p.parse_value();
    p.expect_end();
    const T value = wire::Codec<T>::read(v);
    // The prefix goes in first because the writer appends to the same string.
    std::string out = "ok ";
    wire::Writer w(out);
    wire::Codec<T>::write(w, value);
    return out;
  } catch (wire::DecodeFailure& f) {
    return "error " + f.error.text();
  }
}

// T can't be deduced from the rows, so each caller names it; that choice decides which codec reads
// the inputs.
template <class T>
void expect_cases(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_and_write_back<T>(c.input), c.expected) << c.input;
}

// The result for an all-default record. It has seven fields: unavailable_reason and
// diagnostic_code are left out when unset, not written as null.
constexpr std::string_view kDefaultCapabilities =
    R"(ok {"capture_available":false,"input_available":false,"clipboard_available":false,"supported_transports":[],"display_count":0,"permissions_granted":false,"chunked_file_transfer":false})";

TEST(RemoteDesktopCapabilities, EveryFieldHasADefault) {
  // An array may stop early here: [] gives all defaults and [true] sets just capture_available.
  // More than nine elements are still refused. A null is fine for the optional reason but not for
  // a boolean, list or number, even though those fields may be missing altogether. An empty reason
  // counts as set and is written. 4294967295 is the largest u32, and one more is refused.
  const Case cases[] = {
      {"{}", kDefaultCapabilities},
      {"[]", kDefaultCapabilities},
      {R"({"unavailable_reason":null,"other":[1]})", kDefaultCapabilities},
      {"[true]",
       R"(ok {"capture_available":true,"input_available":false,"clipboard_available":false,"supported_transports":[],"display_count":0,"permissions_granted":false,"chunked_file_transfer":false})"},
      {R"({"diagnostic_code":"macos.console_user_helper_unavailable","supported_transports":["webrtc","relay"],"display_count":4294967295,"unavailable_reason":""})",
       R"(ok {"capture_available":false,"input_available":false,"clipboard_available":false,"supported_transports":["webrtc","relay"],"display_count":4294967295,"permissions_granted":false,"chunked_file_transfer":false,"unavailable_reason":"","diagnostic_code":"macos.console_user_helper_unavailable"})"},
      {"[false,false,false,[],0,false,false,null,null,1]", "error invalid length 10, expected 9 elements in sequence"},
      {R"({"capture_available":null})", "error invalid type: null, expected a boolean"},
      {R"({"supported_transports":null})", "error invalid type: null, expected a sequence"},
      {R"({"display_count":-1})", "error invalid value: integer `-1`, expected u32"},
      {R"({"display_count":4294967296})", "error invalid value: integer `4294967296`, expected u32"},
      {R"({"display_count":1,"display_count":1})", "error duplicate field `display_count`"},
      {"null", "error invalid type: null, expected struct RemoteDesktopCapabilities"},
      {R"("x")", "error invalid type: string \"x\", expected struct RemoteDesktopCapabilities"},
  };
  expect_cases<RemoteDesktopCapabilities>(cases);
}

TEST(RemoteDesktopCapabilities, IsDefaultOnlyForTheDefaultRecord) {
  // Each of these four records differs from the default in one field. Two of them are near misses:
  // a reason that is set but empty, and a transport list that holds one empty string and so isn't
  // an empty list.
  RemoteDesktopCapabilities empty_reason;
  empty_reason.unavailable_reason = "";
  RemoteDesktopCapabilities one_display;
  one_display.display_count = 1;
  RemoteDesktopCapabilities empty_transport;
  empty_transport.supported_transports = {""};
  RemoteDesktopCapabilities chunked;
  chunked.chunked_file_transfer = true;

  EXPECT_TRUE(RemoteDesktopCapabilities{}.is_default());
  // The static form gives the same answer for a record passed to it.
  EXPECT_TRUE(RemoteDesktopCapabilities::is_default_value(RemoteDesktopCapabilities{}));
  for (const auto& c : {empty_reason, one_display, empty_transport, chunked}) EXPECT_FALSE(c.is_default());

  // The diagnostic form shows all nine fields, including the unset code as None, which the JSON
  // form leaves out.
  EXPECT_EQ(wire::to_debug_string(empty_reason),
            R"(RemoteDesktopCapabilities { capture_available: false, input_available: false, clipboard_available: false, )"
            R"(supported_transports: [], display_count: 0, permissions_granted: false, chunked_file_transfer: false, )"
            R"(unavailable_reason: Some(""), diagnostic_code: None })");
}

TEST(NegotiatedCodec, ReadsByNameOrPositionAndWritesCodecFirst) {
  // Named fields may come in any order, but writing follows the field order with codec first. No
  // field has a default, so a missing one is an error and a short array is refused. Codec names
  // must match in full: h264 alone isn't accepted, because the list has separate software and
  // hardware entries.
  const Case cases[] = {
      {R"({"target_fps":30,"target_height":720,"codec":"h265_hardware","target_width":1280})",
       R"(ok {"codec":"h265_hardware","target_width":1280,"target_height":720,"target_fps":30})"},
      {R"(["av1",1,2,3])", R"(ok {"codec":"av1","target_width":1,"target_height":2,"target_fps":3})"},
      {R"({"codec":"vp9","target_width":1,"target_height":2})", "error missing field `target_fps`"},
      {R"({"target_width":1,"target_height":2})", "error missing field `codec`"},
      {R"(["vp9",1,2])", "error invalid length 3, expected struct NegotiatedCodec with 4 elements"},
      {R"(["vp9",1,2,3,4])", "error invalid length 5, expected 4 elements in sequence"},
      {R"({"codec":"h264","target_width":1,"target_height":2,"target_fps":3})",
       "error unknown variant `h264`, expected one of `h264_software`, `h264_hardware`, `h265_hardware`, `vp9`, `av1`"},
      {R"({"codec":null,"target_width":1,"target_height":2,"target_fps":3})",
       "error invalid type: null, expected string or map"},
      {"7", "error invalid type: integer `7`, expected struct NegotiatedCodec"},
  };
  expect_cases<NegotiatedCodec>(cases);
  // The diagnostic form uses the variant name H264Software, while JSON uses h264_software.
  EXPECT_EQ(wire::to_debug_string(NegotiatedCodec{VideoCodec::H264Software, 1920, 1080, 60}),
            "NegotiatedCodec { codec: H264Software, target_width: 1920, target_height: 1080, target_fps: 60 }");
}

TEST(DisplayInfo, ListsReadByNameOrPositionPerElement) {
  using List = std::vector<DisplayInfo>;
  // Positions are signed, so a display left of or above the origin reads fine, while sizes are
  // unsigned and refuse -1. 2147483648 is one more than an i32 can hold. One bad element fails the
  // whole list: in the third row the first display is complete, yet the second one's missing
  // is_primary is all that is returned.
  const Case cases[] = {
      {"[]", "ok []"},
      {R"([{"id":1,"name":"Built-in","width":3024,"height":1964,"x":-1920,"y":-1080,"is_primary":true},[2,"Side",1920,1080,0,0,false]])",
       R"(ok [{"id":1,"name":"Built-in","width":3024,"height":1964,"x":-1920,"y":-1080,"is_primary":true},{"id":2,"name":"Side","width":1920,"height":1080,"x":0,"y":0,"is_primary":false}])"},
      {R"([{"id":1,"name":"a","width":1,"height":1,"x":0,"y":0,"is_primary":true},{"id":2,"name":"b","width":1,"height":1,"x":0,"y":0}])",
       "error missing field `is_primary`"},
      {R"([{"id":1,"name":"a","width":1,"height":1,"x":2147483648,"y":0,"is_primary":true}])",
       "error invalid value: integer `2147483648`, expected i32"},
      {R"([{"id":1,"name":"a","width":-1,"height":1,"x":0,"y":0,"is_primary":true}])",
       "error invalid value: integer `-1`, expected u32"},
      {R"([{"id":1,"name":"a","width":1,"height":1,"x":0,"y":0,"is_primary":1}])",
       "error invalid type: integer `1`, expected a boolean"},
      {R"([{"id":1,"name":"a","width":1,"height":1,"x":0,"y":0,"is_primary":"true"}])",
       "error invalid type: string \"true\", expected a boolean"},
      {R"([{"name":"a"}])", "error missing field `id`"},
      {R"([{"id":1,"id":1}])", "error duplicate field `id`"},
      {R"([[1,"a",1,1,0,0]])", "error invalid length 6, expected struct DisplayInfo with 7 elements"},
      {R"([[1,"a",1,1,0,0,true,9]])", "error invalid length 8, expected 7 elements in sequence"},
      {R"(["main"])", "error invalid type: string \"main\", expected struct DisplayInfo"},
      {"null", "error invalid type: null, expected a sequence"},
  };
  expect_cases<List>(cases);
}

TEST(DisplayInfo, DiagnosticFormEscapesTheName) {
  EXPECT_EQ(wire::to_debug_string(DisplayInfo{7, "LG \"Ultra\"\t\x1b", 2560, 1440, -2560, 0, false}),
            R"(DisplayInfo { id: 7, name: "LG \"Ultra\"\t\u{1b}", width: 2560, height: 1440, x: -2560, y: 0, is_primary: false })");
}

TEST(RemoteDesktopRecords, EveryFieldSetReadsBackAsItself) {
  // Fails the build if a member has no row in its field table. Without this, a forgotten member
  // would simply never be written or read.
  static_assert(wire::testing::table_covers_members<RemoteDesktopCapabilities>());
  static_assert(wire::testing::table_covers_members<NegotiatedCodec>());
  static_assert(wire::testing::table_covers_members<DisplayInfo>());
  // Takes any of the records; decay_t strips the const and the reference so that the codec for the
  // plain record type is picked. A DecodeFailure isn't caught here, so it would end the test as a
  // failure.
  auto round_trip = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    std::string text;
    wire::Writer w(text);
    wire::Codec<T>::write(w, record);
    wire::Parser p(text);
    wire::Value v = p.parse_value();
    EXPECT_EQ(wire::Codec<T>::read(v), record) << text;
  };
  // With every field set, the two capability texts that are left out when unset get written too,
  // so this run covers their reading and writing as well.
  round_trip(wire::testing::fill_all_fields<RemoteDesktopCapabilities>());
  round_trip(wire::testing::fill_all_fields<NegotiatedCodec>());
  round_trip(wire::testing::fill_all_fields<DisplayInfo>());
}

}  // namespace
}  // namespace jorv
