// The tag of a tagged enumeration: recognised during the scan wherever it stands, its faults
// carrying a position and stopping at once; the kind's own faults come after the scan without a
// position, and the trailing characters are examined last.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

struct Case {
  std::string text;
  std::string expected;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << "input: " << c.text;
}

constexpr std::string_view kAllTags = "one of `config`, `sample`, `stamped`, `ping`, `wrapped`";

TEST(TaggedTag, RecognisedAnywhereAfterUnescapingAndWrittenFirst) {
  check({
      {R"({"type":"config","heartbeat_interval_secs":30})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"heartbeat_interval_secs":30,"type":"config"})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"\u0074ype":"config","heartbeat_interval_secs":30})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"({"type":"\u0063onfig","heartbeat_interval_secs":30})", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {" {\n \"type\" : \"ping\" \n} \n", R"(ok {"type":"ping"})"},
      // A kind without fields ignores every other member, repeated ones included.
      {R"({"x":1,"type":"ping","x":[2],"y":{"z":null}})", R"(ok {"type":"ping"})"},
  });
}

TEST(TaggedTag, FaultsOfTheTagCarryAPositionAndStopReadingAtOnce) {
  const std::string unknown = "error unknown variant `Config`, expected " + std::string(kAllTags);
  check({
      {R"({"type":"Config","heartbeat_interval_secs":30})", unknown + " at line 1 column 16"},
      {R"({"heartbeat_interval_secs":30,"type":"Config"})", unknown + " at line 1 column 45"},
      // Whatever follows a faulty tag is never looked at.
      {R"({"type":"Config",]]] not json)", unknown + " at line 1 column 16"},
      {R"({"type":"","x":1})", "error unknown variant ``, expected " + std::string(kAllTags) + " at line 1 column 10"},
      {R"({"type":"config ","x":1})", "error unknown variant `config `, expected " + std::string(kAllTags) + " at line 1 column 17"},
      {R"({"type":14,"heartbeat_interval_secs":30})", "error invalid type: integer `14`, expected variant identifier at line 1 column 10"},
      {R"({"type":-1.5e3,"x":1})", "error invalid type: floating point `-1500.0`, expected variant identifier at line 1 column 14"},
      {R"({"type":null})", "error invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":true})", "error invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      // Arrays and objects are not read: the position is at their bracket.
      {R"({"type":["config"]})", "error invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type": {"a":1}})", "error invalid type: map, expected variant identifier at line 1 column 9"},
      // A syntax fault inside the tag's value is a syntax fault.
      {R"({"type":01})", "error invalid number at line 1 column 10"},
      {R"({"type":"conf\q"})", "error invalid escape at line 1 column 15"},
      {R"({"type":x})", "error expected value at line 1 column 9"},
  });
}

TEST(TaggedTag, RepeatedTagFailsAtItsSecondKey) {
  check({
      {R"({"type":"config","type":"config","heartbeat_interval_secs":30})", "error duplicate field `type` at line 1 column 23"},
      // Blanks after the second key are consumed; its value is never examined.
      {R"({"type":"config","type"  :5})", "error duplicate field `type` at line 1 column 25"},
      {R"({"type":"config","\u0074ype"]]]})", "error duplicate field `type` at line 1 column 28"},
      // A repeated field of the kind is the kind's fault: no position.
      {R"({"type":"config","heartbeat_interval_secs":30,"heartbeat_interval_secs":30})", "error duplicate field `heartbeat_interval_secs`"},
  });
}

TEST(TaggedTag, MissingTagFailsAfterTheClosingBrace) {
  check({
      {R"({"heartbeat_interval_secs":30})", "error missing field `type` at line 1 column 30"},
      {"{}", "error missing field `type` at line 1 column 2"},
      {"{ \"Type\":\"config\" }\n", "error missing field `type` at line 1 column 19"},
      {"[]", "error missing field `type` at line 1 column 2"},
  });
}

TEST(TaggedTag, KindFaultsHaveNoPositionAndComeBeforeTrailingCharacters) {
  check({
      {R"({"type":"config"})", "error missing field `heartbeat_interval_secs`"},
      {R"({"type":"config"} x)", "error missing field `heartbeat_interval_secs`"},
      {R"({"type":"config","heartbeat_interval_secs":"30"} x)", "error invalid type: string \"30\", expected u32"},
      {R"({"type":"config","heartbeat_interval_secs":30} x)", "error trailing characters at line 1 column 48"},
      {R"({"type":"config","heartbeat_interval_secs":30}{})", "error trailing characters at line 1 column 47"},
      // Syntax faults anywhere in the object come first: the whole object is scanned before the kind reads.
      {R"({"type":"config","x":[1,}] )", "error expected value at line 1 column 25"},
  });
}

TEST(TaggedTag, NestedEnumerationIsReadFromStoredMembersWithoutPositions) {
  const std::string prefix = R"({"type":"wrapped","event":)";
  check({
      {prefix + R"({"x":1,"kind":"move","y":2}})", R"(ok {"type":"wrapped","event":{"kind":"move","x":1,"y":2},"answer":"yes","solo":null})"},
      {prefix + R"({"kind":"key","text":"a"}})", R"(ok {"type":"wrapped","event":{"kind":"key","text":"a"},"answer":"yes","solo":null})"},
      {prefix + R"({"kind":"Move"}})", "error unknown variant `Move`, expected `move` or `key`"},
      // A numeric kind is refused like any other non-string tag.
      {prefix + R"({"kind":0,"x":1,"y":2}})", "error invalid type: integer `0`, expected variant identifier"},
      {prefix + R"({"x":1,"y":2}})", "error missing field `kind`"},
      {prefix + R"({"kind":"move","kind":"move"}})", "error duplicate field `kind`"},
      // The tag is resolved before any field is read, wherever it stands.
      {prefix + R"({"x":"bad","kind":"nope"}})", "error unknown variant `nope`, expected `move` or `key`"},
      {prefix + R"({"kind":"move","x":1}})", "error missing field `y`"},
      {prefix + "null}", "error invalid type: null, expected internally tagged enum TestEvent"},
      {prefix + R"("move"})", "error invalid type: string \"move\", expected internally tagged enum TestEvent"},
      {prefix + "[]}", "error missing field `kind`"},
      {prefix + R"(["move",1,2]})", R"(ok {"type":"wrapped","event":{"kind":"move","x":1,"y":2},"answer":"yes","solo":null})"},
      {prefix + R"([1,1,2]})", "error invalid type: integer `1`, expected variant identifier"},
  });
}

}  // namespace
}  // namespace jorv::wire::testing
