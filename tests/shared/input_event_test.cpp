/*
 * Feeds JSON texts and buffered values to the input event decoder and compares what comes back,
 * either the event rewritten as JSON or the error text. Two tables go through read_and_write_back,
 * which folds success and failure into one prefixed string. Further tests cover event lists,
 * decoding from a wire::Value, the diagnostic form that hides text, and a round trip of events
 * supplied by the wire testing helpers. The expected strings are exact, so member order and error
 * wording are pinned too.
 */
#include "shared/input_event.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/fill_all_fields.h"

namespace jorv {
namespace {

// Both views point at string literals, which live for the whole program; a view of a temporary
// std::string would dangle before the loop reads it.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// A failed decode returns before the event is dereferenced. The prefix keeps the two outcomes
// apart, so an error text cannot pass for written JSON.
std::string read_and_write_back(std::string_view text) {
  auto event = decode_input_event(text);
  if (!event) return "error " + event.error().text();
  return "ok " + input_event_to_json(*event);
}

TEST(InputEvent, RoundTripWithDisplayIdLeftOutWhenAbsent) {
  // Input and output differ where the reader is lenient: an absent or null display_id is not
  // written, members may come in another order, and members foreign to the kind are dropped, such
  // as text on a pointer_move or display_id on a key. In the array form the tag comes first and
  // the fields follow by position, so ["pointer_move",1,2] gives x 1, y 2 and no display_id.
  const Case cases[] = {
      {R"({"kind":"pointer_move","x":100,"y":200})", R"({"kind":"pointer_move","x":100,"y":200})"},
      {R"({"kind":"pointer_move","x":100,"y":200,"display_id":null})", R"({"kind":"pointer_move","x":100,"y":200})"},
      {R"({"kind":"pointer_move","x":100,"y":200,"display_id":2})",
       R"({"kind":"pointer_move","x":100,"y":200,"display_id":2})"},
      {R"({"x":1,"y":2,"kind":"pointer_move"})", R"({"kind":"pointer_move","x":1,"y":2})"},
      {R"({"kind":"pointer_move","x":-2147483648,"y":-5,"text":"ignored"})",
       R"({"kind":"pointer_move","x":-2147483648,"y":-5})"},
      {R"({"kind":"pointer_button","x":32767,"y":32767,"button":"left","down":true})",
       R"({"kind":"pointer_button","x":32767,"y":32767,"button":"left","down":true})"},
      {R"({"kind":"pointer_wheel","x":5,"y":5,"dx":0,"dy":-120,"display_id":1})",
       R"({"kind":"pointer_wheel","x":5,"y":5,"dx":0,"dy":-120,"display_id":1})"},
      {R"({"kind":"key","code":"printable","down":true,"text":"a"})",
       R"({"kind":"key","code":"printable","down":true,"text":"a"})"},
      {R"({"kind":"key","code":"printable","down":false,"text":"","display_id":3})",
       R"({"kind":"key","code":"printable","down":false,"text":""})"},
      {R"({"kind":"clipboard_set","text":"line\n\"quoted\"\u001b"})",
       R"({"kind":"clipboard_set","text":"line\n\"quoted\"\u001b"})"},
      {R"({"kind":"input_text","text":"h\u00e9"})", "{\"kind\":\"input_text\",\"text\":\"h\xc3\xa9\"}"},
      // The positional and single-key forms no peer sends.
      {R"(["key","printable",true,"a"])", R"({"kind":"key","code":"printable","down":true,"text":"a"})"},
      {R"(["pointer_move",1,2])", R"({"kind":"pointer_move","x":1,"y":2})"},
      {R"({"kind":"key","code":{"enter":null},"down":true,"text":""})",
       R"({"kind":"key","code":"enter","down":true,"text":""})"},
  };
  // The input is streamed so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(read_and_write_back(c.input), "ok " + std::string(c.expected)) << c.input;
}

TEST(InputEvent, ErrorsOfTheEventCarryNoPosition) {
  // When several fields are absent, the first in field order is named: a pointer_button without
  // button and down reports button. Lengths in array errors leave out the tag, so
  // ["pointer_move",1] has length 1. The last two rows do carry a position because they fail in
  // the scan: the unclosed object is 13 characters long and ends at column 13, and the stray x is
  // the 16th character.
  const Case cases[] = {
      {R"({"kind":"key","kind":"key","code":"enter","down":true,"text":""})", "duplicate field `kind`"},
      {R"({"kind":"key","code":"enter","down":true})", "missing field `text`"},
      {R"({"kind":"key","code":"enter","down":true,"text":null})", "invalid type: null, expected a string"},
      {R"({"kind":"key","code":"enter","code":"tab","down":true,"text":""})", "duplicate field `code`"},
      {R"({"kind":"pointer_button","x":1,"y":2})", "missing field `button`"},
      {R"({"kind":"pointer_button","y":2,"down":true})", "missing field `x`"},
      {R"({"kind":"pointer_move","x":2147483648,"y":0})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"pointer_move","x":1.0,"y":0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"kind":"pointer_move","x":1,"y":0,"display_id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"pointer_button","x":1,"y":2,"button":"left","down":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"pointer_button","x":1,"y":2,"button":"Left","down":true})",
       "unknown variant `Left`, expected one of `none`, `left`, `middle`, `right`, `x1`, `x2`"},
      {R"({"kind":"Key"})",
       "unknown variant `Key`, expected one of `pointer_move`, `pointer_button`, `pointer_wheel`, `key`, "
       "`clipboard_set`, `input_text`"},
      {R"({"kind":3,"code":"enter","down":true,"text":""})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"x":1,"y":2})", "missing field `kind`"},
      {R"("key")", "invalid type: string \"key\", expected internally tagged enum InputEvent"},
      {"[]", "missing field `kind`"},
      {R"(["pointer_move",1])", "invalid length 1, expected struct variant InputEvent::PointerMove with 3 elements"},
      {R"(["clipboard_set"])", "invalid length 0, expected struct variant InputEvent::ClipboardSet with 1 element"},
      {R"(["clipboard_set","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["pointer_move",1,2,3,4])", "invalid length 4, expected 3 elements in sequence"},
      // The JSON grammar's own faults are found while the text is scanned.
      {R"({"kind":"key")", "EOF while parsing an object at line 1 column 13"},
      {R"({"kind":"key"} x)", "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_and_write_back(c.input), "error " + std::string(c.expected)) << c.input;
}

TEST(InputEvent, ListsKeepTheirOrderAndFailAsAWhole) {
  auto empty = decode_input_event_list("[]");
  // ASSERT leaves the test on failure, so the dereference below is not reached with an error in
  // hand.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto two = decode_input_event_list(R"([{"kind":"input_text","text":"b"},{"kind":"pointer_move","x":1,"y":2}])");
  ASSERT_TRUE(two);
  // Both index expressions below need two elements, hence an assertion and not an expectation.
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], InputEvent(input_event::InputText{"b"}));
  EXPECT_EQ((*two)[1], InputEvent(input_event::PointerMove{1, 2, std::nullopt}));

  // The first row has two good events ahead of the one without y, yet the result must be an error
  // and not a partial list. A lone event object is not taken as a list of one, nor null as an
  // empty list.
  const Case failures[] = {
      {R"([{"kind":"pointer_move","x":1,"y":2},{"kind":"pointer_move","x":1,"y":2},{"kind":"pointer_move","x":1}])",
       "missing field `y`"},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"kind":"pointer_move","x":1,"y":2})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : failures) {
    auto r = decode_input_event_list(c.input);
    // Ends the whole test, later rows included, because error() below needs a failed result.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST(InputEvent, ReadsFromABufferedValue) {
  // text stands ahead of kind, so the reader has to find the tag wherever it is before it knows
  // which fields apply.
  wire::Value::Object members;
  members.push_back({"text", wire::Value::string("t")});
  members.push_back({"kind", wire::Value::string("input_text")});
  auto event = read_input_event(wire::Value::object(std::move(members)));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, InputEvent(input_event::InputText{"t"}));

  // The list itself is well formed; the failure comes from its element, a number where an event is
  // expected.
  auto bad = read_input_event_list(wire::Value::array({wire::Value::u64(1)}));
  ASSERT_FALSE(bad);
  // Compares the whole DecodeError and not just its text, so the second member has to match the
  // empty braces as well.
  EXPECT_EQ(bad.error(), (wire::DecodeError{"invalid type: integer `1`, expected internally tagged enum InputEvent", {}}));
}

TEST(InputEvent, DiagnosticFormHidesTypedAndCopiedText) {
  // Optionals show as None or Some(1). The PageDown row has an empty text that must still print as
  // redacted, so the output does not tell an empty text from a filled one.
  const std::pair<InputEvent, std::string_view> cases[] = {
      {input_event::PointerMove{100, 200, std::nullopt}, "PointerMove { x: 100, y: 200, display_id: None }"},
      {input_event::PointerWheel{5, 5, 0, -120, 1}, "PointerWheel { x: 5, y: 5, dx: 0, dy: -120, display_id: Some(1) }"},
      {input_event::PointerButton{1, -2, MouseButton::X2, true, std::nullopt},
       "PointerButton { x: 1, y: -2, button: X2, down: true, display_id: None }"},
      {input_event::Key{KeyName::Printable, true, "p4ss"}, "Key { code: Printable, down: true, text: <redacted> }"},
      {input_event::Key{KeyName::PageDown, false, ""}, "Key { code: PageDown, down: false, text: <redacted> }"},
      {input_event::ClipboardSet{"s3cret"}, "ClipboardSet { text: <redacted> }"},
      {input_event::InputText{"typed"}, "InputText { text: <redacted> }"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(input_event_debug(event), expected);
}

TEST(InputEvent, EveryKindWithEveryFieldSetReadsBackAsItself) {
  // Checked at compile time: an event member without a table row stops the build instead of going
  // untested in the loop below.
  static_assert(wire::testing::tables_cover_members<InputEvent>(), "an event has a member without a table row");
  for (const InputEvent& event : wire::testing::filled_kinds<InputEvent>()) {
    // This text is not compared with a literal, so a member name misspelt alike in writer and
    // reader would pass here; the tables above pin the names.
    const std::string text = input_event_to_json(event);
    SCOPED_TRACE(text);
    auto decoded = decode_input_event(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, event);
  }
}

}  // namespace
}  // namespace jorv
