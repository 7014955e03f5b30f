// Syntax faults of the JSON reader: each message with the line and byte column where reading
// stopped (the refused byte counts when it was examined).

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

// One input and the whole line round_trip must give for it, position included.
struct Case {
  std::string text;
  std::string expected;
};

// Many inputs hang the construct under test on a member "a" of a ping message. Ping has no fields,
// so the member is scanned for syntax and then dropped, and well-formed text comes back as
// {"type":"ping"}. EXPECT_EQ lets the remaining cases run after a mismatch, so the input is
// printed to tell them apart.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << "input: " << c.text;
}

TEST(JsonSyntax, EndOfInputInsideEachConstruct) {
  check({
      {"", "error EOF while parsing a value at line 1 column 0"},
      {"   ", "error EOF while parsing a value at line 1 column 3"},
      {"\n\n", "error EOF while parsing a value at line 3 column 0"},
      {R"({"type":"ping")", "error EOF while parsing an object at line 1 column 14"},
      {R"({"type":"ping",)", "error EOF while parsing a value at line 1 column 15"},
      {R"({"type":"ping","a")", "error EOF while parsing an object at line 1 column 18"},
      {R"({"type":"ping","a":)", "error EOF while parsing a value at line 1 column 19"},
      {R"({"type":"ping","a":[1,2)", "error EOF while parsing a list at line 1 column 23"},
      {R"({"type":"ping","a":[1,)", "error EOF while parsing a value at line 1 column 22"},
      {R"({"type":"ping","a":"abc)", "error EOF while parsing a string at line 1 column 23"},
      {R"({"type":"ping","a":"ab\)", "error EOF while parsing a string at line 1 column 23"},
      {R"({"type":"ping","a":"\u12)", "error EOF while parsing a string at line 1 column 24"},
      {R"({"type":"ping","a":"\ud800)", "error EOF while parsing a string at line 1 column 26"},
      {R"({"type":"ping","a":nu)", "error EOF while parsing a value at line 1 column 21"},
      {R"({"type":"ping","a":-)", "error EOF while parsing a value at line 1 column 20"},
      {R"({"type":"ping","a":1.)", "error EOF while parsing a value at line 1 column 21"},
      {R"({"type":"ping","a":1e)", "error EOF while parsing a value at line 1 column 21"},
      {R"({"type":"ping","a":1e-)", "error EOF while parsing a value at line 1 column 22"},
      {R"({"type":)", "error EOF while parsing a value at line 1 column 8"},
      {R"({"type")", "error EOF while parsing an object at line 1 column 7"},
      {"{", "error EOF while parsing an object at line 1 column 1"},
      {"[", "error EOF while parsing a list at line 1 column 1"},
  });
}

// Here a byte is refused, and it counts in the column. In {"type" "ping"} the key ends at column
// 7, a blank fills 8, and the quote standing where the colon is due is reported at 9. A literal
// fails at its first wrong byte: trUe starts at 20 and fails at 22.
TEST(JsonSyntax, StructuralFaults) {
  // A comma right before a closing bracket is a trailing comma, reported at the bracket. A comma
  // where a value must start, as in [,1], is an expected value fault.
  check({
      {R"({"type" "ping"})", "error expected `:` at line 1 column 9"},
      {R"({"type":"ping","a":[1 2]})", "error expected `,` or `]` at line 1 column 23"},
      {R"({"type":"ping" "a":1})", "error expected `,` or `}` at line 1 column 16"},
      {R"({"type":"ping",1:2})", "error key must be a string at line 1 column 16"},
      {R"({,"type":"ping"})", "error key must be a string at line 1 column 2"},
      {R"({"type":"ping","a":[1,]})", "error trailing comma at line 1 column 23"},
      {R"({"type":"ping",})", "error trailing comma at line 1 column 16"},
      {R"({"type":"ping","a":{"b":1,}})", "error trailing comma at line 1 column 27"},
      {R"({"type":"ping","a":[,1]})", "error expected value at line 1 column 21"},
      {R"({"type":"ping","a":x})", "error expected value at line 1 column 20"},
      {R"({"type":"ping","a":nul})", "error expected ident at line 1 column 23"},
      {R"({"type":"ping","a":trUe})", "error expected ident at line 1 column 22"},
      {R"({"type":"ping","a":fals})", "error expected ident at line 1 column 24"},
      {R"({"type":"ping"}x)", "error trailing characters at line 1 column 16"},
      {R"({"type":"ping"} {})", "error trailing characters at line 1 column 17"},
      {"{\"type\":\"ping\"} \r\n\t ", R"(ok {"type":"ping"})"},
  });
}

// Separators in compact text take a shorter path than separators among blanks or before a byte
// that is no ASCII: both must report the same faults.
TEST(JsonSyntax, SeparatorsAmongBlanksOrOddBytes) {
  // Blanks after a comma are skipped before the next byte is judged, so [1, ] still ends in a
  // trailing comma, reported at the bracket in column 24. The bytes 0xff and 0xc3 start neither a
  // value nor a key and get the same messages as a wrong ASCII byte.
  check({
      {R"({"type":"ping","a":[1, ]})", "error trailing comma at line 1 column 24"},
      {"{\"type\":\"ping\",\"a\":[1,\n]}", "error trailing comma at line 2 column 1"},
      {R"({"type":"ping", })", "error trailing comma at line 1 column 17"},
      {"{\"type\":\"ping\",\"a\":[1,\xff]}", "error expected value at line 1 column 23"},
      {"{\"type\":\"ping\",\"a\":[\xff]}", "error expected value at line 1 column 21"},
      {"{\"type\":\"ping\",\xc3}", "error key must be a string at line 1 column 16"},
      {"{\"type\":\"ping\",\"a\":[1,,2]}", "error expected value at line 1 column 23"},
      {R"({"type":"ping","a" :{"b" : [ 1 , 2 ] , "c":{ }} })", R"(ok {"type":"ping"})"},
  });
}

// Bad escapes and raw control characters are refused as soon as they are met, but UTF-8 is checked
// only once the closing quote is found. A lone 0xff at column 21 is therefore reported at the
// quote, column 22.
TEST(JsonSyntax, StringFaults) {
  check({
      {R"({"type":"ping","a":"\x"})", "error invalid escape at line 1 column 22"},
      {R"({"type":"ping","a":"\U0041"})", "error invalid escape at line 1 column 22"},
      {R"({"type":"ping","a":"\u12G4"})", "error invalid escape at line 1 column 26"},
      {"{\"type\":\"ping\",\"a\":\"a\tb\"}", "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {std::string("{\"type\":\"ping\",\"a\":\"\0\"}", 23), "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {"{\"type\":\"ping\",\"a\x1f\":1}", "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {R"({"type":"ping","a":"\udc00"})", "error lone leading surrogate in hex escape at line 1 column 26"},
      {R"({"type":"ping","a":"\ud800\u0041"})", "error lone leading surrogate in hex escape at line 1 column 32"},
      {R"({"type":"ping","a":"\ud800\ud800"})", "error lone leading surrogate in hex escape at line 1 column 32"},
      {R"({"type":"ping","a":"\ud800"})", "error unexpected end of hex escape at line 1 column 27"},
      {R"({"type":"ping","a":"\ud800\n"})", "error unexpected end of hex escape at line 1 column 28"},
      {"{\"type\":\"ping\",\"a\":\"\xff\"}", "error invalid unicode code point at line 1 column 22"},
      {"{\"type\":\"ping\",\"a\":\"ok \xed\xa0\x80 surrogate\"}", "error invalid unicode code point at line 1 column 37"},
      {"{\"type\":\"ping\",\"\xc3\x28\":1}", "error invalid unicode code point at line 1 column 19"},
      // A refused raw control character wins over ill-formed UTF-8 before it in the same string.
      {"{\"type\":\"ping\",\"a\":\"\xff\x01\"}", "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
  });
}

// A leading zero may not be followed by another digit, so 01 fails at its second digit, and a
// point or an exponent needs a digit after it. A plus sign or a leading point cannot start a
// number at all, hence the expected value message.
TEST(JsonSyntax, NumberFaults) {
  // 1e309 lies beyond the largest double, about 1.8e308, and a 1 with 309 zeros is the same number
  // written out: its 310 digits start at column 20 and end at 329, where the fault stands. A
  // number too small for a double is no fault.
  check({
      {R"({"type":"ping","a":01})", "error invalid number at line 1 column 21"},
      {R"({"type":"ping","a":-01})", "error invalid number at line 1 column 22"},
      {R"({"type":"ping","a":-x})", "error invalid number at line 1 column 21"},
      {R"({"type":"ping","a":- 1})", "error invalid number at line 1 column 21"},
      {R"({"type":"ping","a":1.})", "error invalid number at line 1 column 22"},
      {R"({"type":"ping","a":1.e5})", "error invalid number at line 1 column 22"},
      {R"({"type":"ping","a":1e})", "error invalid number at line 1 column 22"},
      {R"({"type":"ping","a":1e+})", "error invalid number at line 1 column 23"},
      {R"({"type":"ping","a":+1})", "error expected value at line 1 column 20"},
      {R"({"type":"ping","a":.5})", "error expected value at line 1 column 20"},
      {R"({"type":"ping","a":1e309})", "error number out of range at line 1 column 24"},
      {R"({"type":"ping","a":-1e309})", "error number out of range at line 1 column 25"},
      {R"({"type":"ping","a":1)" + std::string(309, '0') + "}", "error number out of range at line 1 column 329"},
      // An exponent beyond 32 bits stops reading at the digit where it overflowed.
      {R"({"type":"ping","a":1e99999999999})", "error number out of range at line 1 column 31"},
      {R"({"type":"ping","a":1e2147483648})", "error number out of range at line 1 column 31"},
      // Zero, or a negative exponent: the number is zero and reading goes on.
      {R"({"type":"ping","a":0e99999999999})", R"(ok {"type":"ping"})"},
      {R"({"type":"ping","a":1e-99999999999})", R"(ok {"type":"ping"})"},
      {R"({"type":"ping","a":1e-400})", R"(ok {"type":"ping"})"},
  });
}

// A carriage return alone starts no new line but takes a column: in the second case it is column
// 2, the key fills 3 to 8, the colon is 9, and x is refused at 10.
TEST(JsonSyntax, LinesStartAfterEachLineFeedAndColumnsCountBytes) {
  check({
      {"{\n\"type\":\"ping\",\n\"a\":x}", "error expected value at line 3 column 5"},
      {"{\r\"type\":x}", "error expected value at line 1 column 10"},
      {"\n\n  {\"type\":\"ping\"}\n  x", "error trailing characters at line 4 column 3"},
      // "é" is two bytes: the column counts both.
      {"{\"type\":\"ping\",\"é\":x}", "error expected value at line 1 column 21"},
      // A byte-order mark is not whitespace.
      {"\xef\xbb\xbf{\"type\":\"ping\"}", "error expected value at line 1 column 1"},
      // Form feed and vertical tab are not whitespace either.
      {"\f{\"type\":\"ping\"}", "error expected value at line 1 column 1"},
  });
}

// The brackets balance, so depth is the only thing in this text that can be refused.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonSyntax, NestingLimitCountsTheTopLevelObjectAndIgnoredMembers) {
  // The top-level object is level 1: 126 arrays inside a member make 127 levels.
  EXPECT_EQ(round_trip(R"({"type":"ping","a":)" + nested_arrays(126) + "}"), R"(ok {"type":"ping"})");
  // One more array opens level 128 and is refused at its bracket: 19 bytes stand before the
  // arrays, so the 127th bracket is byte 146.
  EXPECT_EQ(round_trip(R"({"type":"ping","a":)" + nested_arrays(127) + "}"),
            "error recursion limit exceeded at line 1 column 146");
  // Objects count as well as arrays, and the limit applies before the tag is known.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"k":)";
  // The opening {"a": and 126 whole steps of five bytes make 635, so the 127th inner brace is byte
  // 636. The type key stands behind all of them and is not reached.
  EXPECT_EQ(round_trip("{\"a\":" + objects + "1" + std::string(127, '}') + ",\"type\":\"ping\"}"),
            "error recursion limit exceeded at line 1 column 636");
  // The positional form counts its array as the first level.
  EXPECT_EQ(round_trip(R"(["ping",)" + nested_arrays(127) + "]"), "error recursion limit exceeded at line 1 column 135");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(round_trip(R"({"type":"ping","a":)" + std::string(100000, '[')),
            "error recursion limit exceeded at line 1 column 146");
}

// A scalar is read to its end before its type is refused, so null fails at column 4 and the string
// at its closing quote, column 6. A fault inside the scalar comes first: 01 is an invalid number,
// not an integer of the wrong type.
TEST(JsonSyntax, TopLevelValueMustBeAnObjectOrArray) {
  check({
      {"null", "error invalid type: null, expected internally tagged enum TestMessage at line 1 column 4"},
      {" true ", "error invalid type: boolean `true`, expected internally tagged enum TestMessage at line 1 column 5"},
      {"5", "error invalid type: integer `5`, expected internally tagged enum TestMessage at line 1 column 1"},
      {"-1.5", "error invalid type: floating point `-1.5`, expected internally tagged enum TestMessage at line 1 column 4"},
      {R"("x\ty")", "error invalid type: string \"x\\ty\", expected internally tagged enum TestMessage at line 1 column 6"},
      {"nul", "error EOF while parsing a value at line 1 column 3"},
      {"01", "error invalid number at line 1 column 2"},
      {"}", "error expected value at line 1 column 1"},
  });
}

}  // namespace
}  // namespace jorv::wire::testing
