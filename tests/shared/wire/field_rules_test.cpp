// The field rules of kinds and records: members by exact key after unescaping, unknown members
// skipped, a repeated field refused at its second key, the first missing required field in
// declaration order, defaults only for a missing member, and the write rules.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

struct Case {
  std::string text;
  std::string expected;
};

constexpr std::string_view kSample =
    R"({"type":"sample","device_id":"d","token":"t","small":1,"medium":2,"large":3,"offset":-4,"ratio":0.5,)"
    R"("at":"2026-03-01T08:15:00Z","colour":"dark_blue","points":[{"x":1,"y":2}],"settings":{"name":"n"},)"
    R"("payload":{"b":1,"a":[true,null]}})";
constexpr std::string_view kSampleWritten =
    R"({"type":"sample","device_id":"d","token":"t","small":1,"medium":2,"large":3,"offset":-4,"ratio":0.5,)"
    R"("at":"2026-03-01T08:15:00Z","colour":"dark_blue","points":[{"x":1,"y":2}],)"
    R"("settings":{"name":"n","enabled":true,"tags":[]},"payload":{"a":[true,null],"b":1}})";

std::string replaced(std::string_view s, std::string_view from, std::string_view to) {
  std::string out(s);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? out : out.replace(at, from.size(), to);
}

// The sample text with `extra` members inserted right after the tag.
std::string sample_with(std::string_view extra) {
  std::string s(kSample);
  s.insert(s.find(',') + 1, std::string(extra) + ",");
  return s;
}

TEST(FieldRules, EveryFieldTypeReadsAndWritesBack) {
  EXPECT_EQ(round_trip(kSample), "ok " + std::string(kSampleWritten));
}

TEST(FieldRules, MembersAreMatchedByExactKeyAndUnknownOnesSkipped) {
  const std::vector<Case> cases = {
      {R"({"type":"config","heartbeat_interval_secs":30,"extra":[1,{"a":null}]})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      // Unknown members are parsed but not interpreted: values no field could hold are fine.
      {R"({"type":"config","x":1e-400,"y":-0,"z":"\ud83d\ude00","heartbeat_interval_secs":30})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"type":"config","heartbeat\u005finterval_secs":30})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"type":"config","Heartbeat_interval_secs":30})", "error missing field `heartbeat_interval_secs`"},
      {R"({"type":"config","heartbeat_interval_secs ":30})", "error missing field `heartbeat_interval_secs`"},
      // Unknown members may repeat.
      {R"({"type":"config","x":1,"x":2,"heartbeat_interval_secs":30})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
}

TEST(FieldRules, RepeatedFieldIsRefusedBeforeItsSecondValueIsLookedAt) {
  const std::vector<Case> cases = {
      {sample_with(R"("small":1)"), "error duplicate field `small`"},
      {R"({"type":"config","heartbeat_interval_secs":30,"heartbeat_interval_secs":"not a number"})", "error duplicate field `heartbeat_interval_secs`"},
      // The first occurrence is read when met, so its fault comes first.
      {R"({"type":"config","heartbeat_interval_secs":"x","heartbeat_interval_secs":30})", "error invalid type: string \"x\", expected u32"},
      // An optional field met with null counts as met.
      {R"({"type":"wrapped","event":["key","k"],"solo":null,"solo":"only"})", "error duplicate field `solo`"},
      {sample_with(R"("settings":{"name":"a"})"), "error duplicate field `settings`"},
      // A record is read when its member is met, so a fault inside it comes first.
      {sample_with(R"("settings":{"name":"a","name":"b"})"), "error duplicate field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
  EXPECT_EQ(read_as<Point>(R"({"x":1,"y":2,"x":"three"})"), "error duplicate field `x`");
  EXPECT_EQ(read_as<Settings>(R"({"name":"a","name":null})"), "error duplicate field `name`");
}

TEST(FieldRules, FirstMissingRequiredFieldInDeclarationOrderAfterTheLastMember) {
  const std::vector<Case> cases = {
      {R"({"type":"sample","payload":null,"device_id":"d"})", "error missing field `small`"},
      {R"({"type":"sample","large":3,"medium":2})", "error missing field `device_id`"},
      // Faults of present members are found first, in text order.
      {R"({"type":"sample","large":-3,"medium":"2"})", "error invalid value: integer `-3`, expected u64"},
      {R"({"type":"wrapped","answer":"yes"})", "error missing field `event`"},
      // Optional and defaulted fields may be missing; a required any-JSON value may not.
      {R"({"type":"sample","device_id":"d","small":1,"medium":2,"large":3,"offset":-4,"ratio":0.5,"at":"2026-03-01T08:15:00Z","colour":"red","settings":{"name":"n"}})",
       "error missing field `payload`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
  EXPECT_EQ(read_as<Point>("{}"), "error missing field `x`");
  EXPECT_EQ(read_as<Point>(R"({"y":1})"), "error missing field `x`");
}

TEST(FieldRules, DefaultsApplyOnlyToAMissingMember) {
  const std::vector<Case> cases = {
      {R"({"name":"a"})", R"(ok {"name":"a","enabled":true,"tags":[]})"},
      {R"({"name":"a","enabled":false,"note":"n","tags":["t","u"]})", R"(ok {"name":"a","enabled":false,"note":"n","tags":["t","u"]})"},
      {R"({"name":"a","note":null})", R"(ok {"name":"a","enabled":true,"tags":[]})"},
      {R"({"name":"a","enabled":null})", "error invalid type: null, expected a boolean"},
      {R"({"name":"a","tags":null})", "error invalid type: null, expected a sequence"},
      {R"({"name":"a","tags":{}})", "error invalid type: map, expected a sequence"},
      {R"({"name":"a","tags":["t",1]})", "error invalid type: integer `1`, expected a string"},
      {R"({"name":null})", "error invalid type: null, expected a string"},
      {"null", "error invalid type: null, expected struct Settings"},
      {"5", "error invalid type: integer `5`, expected struct Settings"},
      {R"("s")", "error invalid type: string \"s\", expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<Settings>(c.text), c.expected) << c.text;
}

TEST(FieldRules, RecordsAndListsInsideAKindFailWithoutPosition) {
  auto sample_replacing = [](std::string_view member, std::string_view value) {
    std::string s(kSample);
    const auto at = s.find("\"" + std::string(member) + "\":") + member.size() + 3;
    std::size_t end = at, depth = 0;
    for (; end < s.size(); ++end) {
      const char c = s[end];
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
    }
    s.replace(at, end - at, value);
    return s;
  };
  const std::vector<Case> table = {
      {sample_replacing("points", "{}"), "error invalid type: map, expected a sequence"},
      {sample_replacing("points", R"([{"x":1}])"), "error missing field `y`"},
      {sample_replacing("points", R"([{"x":1,"y":2},5])"), "error invalid type: integer `5`, expected struct Point"},
      {sample_replacing("settings", "null"), "error invalid type: null, expected struct Settings"},
      {sample_replacing("colour", R"("Red")"), "error unknown variant `Red`, expected one of `red`, `dark_blue`, `green`"},
      {sample_replacing("at", R"("2026-02-30T00:00:00Z")"), "error input is out of range"},
      // An f32 beyond its range becomes infinite and is written as null.
      {sample_replacing("ratio", "1e39"), "ok " + replaced(kSampleWritten, "0.5", "null")},
      {sample_replacing("token", "null"), "ok " + replaced(kSampleWritten, R"("token":"t")", R"("token":null)")},
      {sample_replacing("payload", "null"), "ok " + replaced(kSampleWritten, R"({"a":[true,null],"b":1})", "null")},
  };
  for (const auto& c : table) EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
}

TEST(FieldRules, WriteRules) {
  test_msg::Sample s;
  s.device_id = "d";
  s.settings.name = "n";
  const std::string base =
      R"({"type":"sample","device_id":"d","token":null,"small":0,"medium":0,"large":0,"offset":0,"ratio":0.0,)"
      R"("at":"1970-01-01T00:00:00Z","colour":"red","points":[],"settings":{"name":"n","enabled":true,"tags":[]},)"
      R"("payload":null})";
  // Absent optional written always: null. Omitted when absent: left out. Omitted when default: left out.
  EXPECT_EQ(encode_tagged(TestMessage(s)), base);

  s.token = "secret";
  s.maybe = 7;
  s.flag = true;
  s.settings.note = "n2";
  EXPECT_EQ(encode_tagged(TestMessage(s)),
            R"({"type":"sample","device_id":"d","token":"secret","small":0,"medium":0,"large":0,"offset":0,"ratio":0.0,)"
            R"("at":"1970-01-01T00:00:00Z","colour":"red","maybe":7,"points":[],)"
            R"("settings":{"name":"n","enabled":true,"note":"n2","tags":[]},"payload":null,"flag":true})");

  // A kind without fields is its tag alone.
  EXPECT_EQ(encode_tagged(TestMessage(test_msg::Ping{})), R"({"type":"ping"})");
  // Encoding starts with a buffer of 128 bytes.
  EXPECT_GE(encode_tagged(TestMessage(test_msg::Ping{})).capacity(), kInitialMessageBuffer);
}

TEST(FieldRules, OptionalWrittenNullReadsBackAbsent) {
  test_msg::Wrapped w;
  w.event = test_event::Key{"k"};
  const std::string text = encode_tagged(TestMessage(w));
  EXPECT_EQ(text, R"({"type":"wrapped","event":{"kind":"key","text":"k"},"answer":"yes","solo":null})");
  auto back = decode_tagged<TestMessage>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<test_msg::Wrapped>(*back), w);
}

}  // namespace
}  // namespace jorv::wire::testing
