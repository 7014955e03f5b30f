// The any-JSON value: held as a tree with object members sorted by key bytes and the last of a
// repeated key kept, written compactly, shown as a tree in the diagnostic form.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

TEST(JsonValueField, NormalisedTreeWrittenCompactly) {
  struct Case {
    std::string json, written;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"b":{"d":[3,{"z":1,"y":2}],"c":null},"a":[]})", R"({"a":[],"b":{"c":null,"d":[3,{"y":2,"z":1}]}})"},
      // Ascending byte order: upper case before lower case, a prefix before its extensions,
      // multi-byte characters last.
      {R"({"é":1,"b":2,"B":3,"ab":4,"a":5,"":6})", R"({"":6,"B":3,"a":5,"ab":4,"b":2,"é":1})"},
      // Integers as read; every other number in the 64-bit float form.
      {"[1,-1,0,18446744073709551615,-9223372036854775808]", "[1,-1,0,18446744073709551615,-9223372036854775808]"},
      {"[1.0,1e2,-0,0.5e-5,1e-400,18446744073709551616,123.456e-2]", "[1.0,100.0,-0.0,5e-6,0.0,1.8446744073709552e+19,1.23456]"},
      {R"(["a\"b\\c\/d\u0001\t","\ud83d\ude00"])", R"(["a\"b\\c/d\u0001\t","😀"])"},
      {R"({"k\n":"v"})", R"({"k\n":"v"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<JsonValue>(c.json), "ok " + c.written) << c.json;
  EXPECT_EQ(read_as<JsonValue>("[1.0,1E400]"), "error number out of range at line 1 column 10");
}

TEST(JsonValueField, NullIsAValueAndRepeatedKeysAreNoFault) {
  EXPECT_EQ(round_trip(R"({"type":"sample","device_id":"d","small":1,"medium":2,"large":3,"offset":-4,"ratio":0.5,)"
                       R"("at":"2026-03-01T08:15:00Z","colour":"red","settings":{"name":"n"},"payload":{"x":1,"x":{"y":null}}})"),
            R"(ok {"type":"sample","device_id":"d","token":null,"small":1,"medium":2,"large":3,"offset":-4,"ratio":0.5,)"
            R"("at":"2026-03-01T08:15:00Z","colour":"red","points":[],"settings":{"name":"n","enabled":true,"tags":[]},)"
            R"("payload":{"x":{"y":null}}})");
}

TEST(JsonValueField, DiagnosticTreeForm) {
  Parser p(R"({"s":"a\"b","n":[1,-2,1.5,null,true],"o":{}})");
  JsonValue v = JsonValue::from(p.parse_value());
  EXPECT_EQ(to_debug_string(v),
            R"(Object {"n": Array [Number(1), Number(-2), Number(1.5), Null, Bool(true)], "o": Object {}, "s": String("a\"b")})");
}

}  // namespace
}  // namespace jorv::wire::testing
