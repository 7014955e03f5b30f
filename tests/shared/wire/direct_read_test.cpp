// The direct reader: every text the writer produces is read in one pass straight into its kind,
// and whatever the direct reader takes it reads exactly as the buffered reader does, which alone
// decides the faults, their order and their positions.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/fill_all_fields.h"
#include "tests/shared/wire/read_direct.h"
#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

std::string buffered_round_trip(std::string_view text) {
  auto r = decode_tagged_buffered<TestMessage>(text);
  if (!r) return "error " + r.error().text();
  return "ok " + encode_tagged(*r);
}

TEST(DirectRead, EveryWrittenKindIsReadInOnePass) {
  std::vector<TestMessage> all = filled_kinds<TestMessage>();
  for (TestMessage& m : initial_kinds<TestMessage>()) all.push_back(std::move(m));
  for (const TestMessage& m : all) {
    const std::string text = encode_tagged(m);
    auto back = read_direct<TestMessage>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, m) << text;
  }
}

struct Case {
  std::string text;
  bool direct;  // taken by the direct reader, rather than handed to the buffered one
  std::string expected;
};

TEST(DirectRead, AgreesWithTheBufferedReaderOnEveryText) {
  const std::string wrapped = R"({"type":"wrapped","event":)";
  const Case cases[] = {
      // Read directly: blanks anywhere, escaped keys, members in any order, unknown members of
      // any shape, strings of every kind, the time of reading for a missing defaulted time.
      {R"({"type":"config","heartbeat_interval_secs":30})", true, R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {" {\n \"type\" : \"config\" ,\r\n\t\"heartbeat_interval_secs\" : 30 } \n", true,
       R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"type":"config","heartbeat\u005finterval_secs":30})", true, R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"type":"config","x":1e-400,"y":-0,"z":"\ud83d\ude00","w":[1,{"a":null}],"heartbeat_interval_secs":30,"x":2})",
       true, R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"type":"sample","payload":{"b":1,"a":[true,null],"b":2},"settings":{"tags":["t"],"name":"n\té"},"points":[{"y":2,"x":1}],)"
       R"("colour":"dark_blue","at":"2026-03-01 10:15:00+02:00","ratio":1,"offset":-2147483648,"large":18446744073709551615,)"
       R"("medium":65535,"small":255,"token":null,"device_id":"d\u00e9"})",
       true,
       R"(ok {"type":"sample","device_id":"dé","token":null,"small":255,"medium":65535,"large":18446744073709551615,)"
       R"("offset":-2147483648,"ratio":1.0,"at":"2026-03-01T08:15:00Z","colour":"dark_blue","points":[{"x":1,"y":2}],)"
       R"("settings":{"name":"n\té","enabled":true,"tags":["t"]},"payload":{"a":[true,null],"b":2}})"},
      {wrapped + R"({"kind":"move","x":-1,"y":2},"solo":null,"secret":"s"})", true,
       R"(ok {"type":"wrapped","event":{"kind":"move","x":-1,"y":2},"answer":"yes","solo":null,"secret":"s"})"},
      {R"({"type":"ping","x":1,"x":[2]})", true, R"(ok {"type":"ping"})"},
      {R"({"type":"stamped","id":"a"})", true, R"(ok {"type":"stamped","id":"a","ts":"2001-09-09T01:46:40.000000005Z"})"},
      // Forms the writer never produces: read by the buffered reader alone.
      {R"({"heartbeat_interval_secs":30,"type":"config"})", false, R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {wrapped + R"({"x":1,"kind":"move","y":2}})", false,
       R"(ok {"type":"wrapped","event":{"kind":"move","x":1,"y":2},"answer":"yes","solo":null})"},
      {wrapped + R"(["key","k"],"answer":{"no":{}}})", false,
       R"(ok {"type":"wrapped","event":{"kind":"key","text":"k"},"answer":"no","solo":null})"},
      {R"(["config",30])", false, R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      // Faults: the direct reader stops at the first it meets, the buffered reader reports the
      // one its order of checks puts first.
      {R"({"type":"config","heartbeat_interval_secs":"x","type":"config"})", false,
       "error duplicate field `type` at line 1 column 53"},
      {R"({"type":"config","heartbeat_interval_secs":"x","a":[1,}]})", false, "error expected value at line 1 column 55"},
      {R"({"type":"config","heartbeat_interval_secs":30,"heartbeat_interval_secs":"x"})", false,
       "error duplicate field `heartbeat_interval_secs`"},
      {wrapped + R"({"kind":"move","x":"bad","kind":"key"}})", false, "error duplicate field `kind`"},
      {wrapped + R"({"kind":"move","x":1,"y":2,"kind":"move"}})", false, "error duplicate field `kind`"},
      {R"({"type":"config","heartbeat_interval_secs":30,"type":"config"})", false,
       "error duplicate field `type` at line 1 column 52"},
      {wrapped + R"({"kind":"move","x":2147483648,"y":0}})", false, "error invalid value: integer `2147483648`, expected i32"},
      {wrapped + R"({"kind":"move","x":0,"y":-2147483649}})", false, "error invalid value: integer `-2147483649`, expected i32"},
      {wrapped + R"({"kind":"key","text":"k"},"solo":nul})", false, "error expected ident at line 1 column 63"},
      {R"({"type":"config","heartbeat_interval_secs":4294967296})", false,
       "error invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"config","heartbeat_interval_secs":30.0})", false,
       "error invalid type: floating point `30.0`, expected u32"},
      {"{\"type\":\"config\",\"heartbeat_interval_secs\":30,\"x\":\"\xff\"}", false,
       "error invalid unicode code point at line 1 column 53"},
      {R"({"type":"config","heartbeat_interval_secs":30,"x":1e309})", false, "error number out of range at line 1 column 55"},
      {R"({"type":"config"} x)", false, "error missing field `heartbeat_interval_secs`"},
      {R"({"type":"config","heartbeat_interval_secs":30} x)", false, "error trailing characters at line 1 column 48"},
      {R"({"type":"stamped","id":"a","ts":"2026-02-30T00:00:00Z"})", false, "error input is out of range"},
      {R"({"type":"stamped","id":"a","ts":"2026-03-01T08:15:00"})", false, "error premature end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_direct<TestMessage>(c.text).has_value(), c.direct);
    EXPECT_EQ(round_trip(c.text), c.expected);
    EXPECT_EQ(buffered_round_trip(c.text), c.expected);
  }
}

}  // namespace
}  // namespace jorv::wire::testing
