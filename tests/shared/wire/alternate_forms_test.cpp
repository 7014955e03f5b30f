// The forms no peer sends but the readers accept: kinds and records as positional arrays, and
// data-less enumerations as an object of one member. Also the enumeration name lists.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

// Holds whole strings, not views, because some expected texts are joined at run time. Each starts
// with "ok " or "error ", so one table can mix both outcomes.
struct Case {
  std::string text;
  std::string expected;
};

TEST(PositionalForm, KindsTakeTheTagFirstAndTheirFieldsInDeclarationOrder) {
  const std::string all_tags = "one of `config`, `sample`, `stamped`, `ping`, `wrapped`";
  // The tag is not counted in the lengths. When fields are missing, the number is the index of the
  // first one that cannot be defaulted, not the number given: wrapped with only its event skips
  // the defaulted answer and stops at solo, index 2, hence length 2. Surplus elements are counted
  // in full. The last two cases show the order of checks: a missing field is reported before
  // trailing characters, which come up only once the fields are complete.
  const std::vector<Case> cases = {
      {R"(["config",30])", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"( [ "config" , 30 ] )", R"(ok {"type":"config","heartbeat_interval_secs":30})"},
      {R"(["config"])", "error invalid length 0, expected struct variant TestMessage::Config with 1 element"},
      {R"(["config",30,31])", "error invalid length 2, expected 1 element in sequence"},
      {R"(["config","30"])", "error invalid type: string \"30\", expected u32"},
      {R"(["ping"])", R"(ok {"type":"ping"})"},
      {R"(["ping",1])", "error invalid length 1, expected 0 elements in sequence"},
      // Defaulted fields may be left off the end; optional ones must be there (null for none).
      {R"(["stamped","a"])", R"(ok {"type":"stamped","id":"a","ts":"2001-09-09T01:46:40.000000005Z"})"},
      {R"(["stamped"])", "error invalid length 0, expected struct variant TestMessage::Stamped with 2 elements"},
      {R"(["wrapped",["key","k"]])", "error invalid length 2, expected struct variant TestMessage::Wrapped with 4 elements"},
      {R"(["wrapped",["key","k"],"no",null])", "error invalid length 3, expected struct variant TestMessage::Wrapped with 4 elements"},
      {R"(["wrapped",["key","k"],"no",null,null])", R"(ok {"type":"wrapped","event":{"kind":"key","text":"k"},"answer":"no","solo":null})"},
      {R"(["wrapped",["key","k"],"no","only",null,1])", "error invalid length 5, expected 4 elements in sequence"},
      // The tag's faults carry a position, as in the object form.
      {"[5]", "error invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["nope",1])", "error unknown variant `nope`, expected " + all_tags + " at line 1 column 7"},
      {R"([{"type":"ping"}])", "error invalid type: map, expected variant identifier at line 1 column 1"},
      {R"(["ping",])", "error trailing comma at line 1 column 9"},
      {R"(["ping" 1])", "error expected `,` or `]` at line 1 column 9"},
      {R"(["config",30] x)", "error trailing characters at line 1 column 15"},
      {R"(["config"] x)", "error invalid length 0, expected struct variant TestMessage::Config with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
}

TEST(PositionalForm, RecordsTakeTheirFieldsInDeclarationOrder) {
  // A record has no tag, so its first element is already a field. Both too few and too many
  // elements are refused, and the errors carry no position.
  const std::vector<Case> points = {
      {"[1,2]", R"(ok {"x":1,"y":2})"},
      {"[1]", "error invalid length 1, expected struct Point with 2 elements"},
      {"[]", "error invalid length 0, expected struct Point with 2 elements"},
      {"[1,2,3]", "error invalid length 3, expected 2 elements in sequence"},
      {R"([1,"2"])", "error invalid type: string \"2\", expected i32"},
  };
  for (const auto& c : points) EXPECT_EQ(read_as<Point>(c.text), c.expected) << c.text;
  // The same index rule applies here: ["n"] skips the defaulted enabled and stops at note, giving
  // length 2. With note present as null, the defaulted tags may be left off. Null does not stand
  // for a default, so it is refused for enabled.
  const std::vector<Case> settings = {
      {R"(["n"])", "error invalid length 2, expected struct Settings with 4 elements"},
      {R"(["n",false,null])", R"(ok {"name":"n","enabled":false,"tags":[]})"},
      {R"(["n",false,"x",["t"]])", R"(ok {"name":"n","enabled":false,"note":"x","tags":["t"]})"},
      {R"(["n",false,null,[],1])", "error invalid length 5, expected 4 elements in sequence"},
      {R"(["n",null,null])", "error invalid type: null, expected a boolean"},
      {"[]", "error invalid length 0, expected struct Settings with 4 elements"},
  };
  for (const auto& c : settings) EXPECT_EQ(read_as<Settings>(c.text), c.expected) << c.text;
}

TEST(SingleKeyForm, DataLessEnumerationAsAnObjectOfOneMember) {
  // The member's value must be null or an empty object; an empty array or string does not count as
  // empty here. The object must have exactly one member, so none and two give the same error.
  // Names are matched with their case, which is why "Red" is unknown.
  const std::vector<Case> cases = {
      {R"("dark_blue")", R"(ok "dark_blue")"},
      {R"({"dark_blue":null})", R"(ok "dark_blue")"},
      {R"({"dark_blue":{}})", R"(ok "dark_blue")"},
      {R"({"dark_blue":1})", "error invalid type: integer `1`, expected unit"},
      {R"({"dark_blue":{"a":1}})", "error invalid type: map, expected unit"},
      {R"({"dark_blue":[]})", "error invalid type: sequence, expected unit"},
      {R"({"dark_blue":""})", "error invalid type: string \"\", expected unit"},
      {"{}", "error invalid value: map, expected map with a single key"},
      {R"({"red":null,"green":null})", "error invalid value: map, expected map with a single key"},
      // The name is matched before the value is looked at.
      {R"({"Red":5})", "error unknown variant `Red`, expected one of `red`, `dark_blue`, `green`"},
      {R"("DarkBlue")", "error unknown variant `DarkBlue`, expected one of `red`, `dark_blue`, `green`"},
      {"2", "error invalid type: integer `2`, expected string or map"},
      {"null", "error invalid type: null, expected string or map"},
      {"[]", "error invalid type: sequence, expected string or map"},
      {"true", "error invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<Colour>(c.text), c.expected) << c.text;
  // Both alternate forms also work nested inside an ordinary object: the event as an array led by
  // its kind, the answer as a single-key object. On writing, solo appears as null while the unset
  // secret is left out.
  EXPECT_EQ(round_trip(R"({"type":"wrapped","event":["key","k"],"answer":{"no":{}}})"),
            R"(ok {"type":"wrapped","event":{"kind":"key","text":"k"},"answer":"no","solo":null})");
}

TEST(SingleKeyForm, UnknownVariantListsOneTwoOrManyNames) {
  // The wording depends on how many names there are: one stands alone, two are joined by "or", and
  // three follow "one of". Each enumeration here stands for one of these cases.
  EXPECT_EQ(read_as<Solo>(R"("x")"), "error unknown variant `x`, expected `only`");
  EXPECT_EQ(read_as<Solo>(R"("only")"), R"(ok "only")");
  EXPECT_EQ(read_as<Pair>(R"("maybe")"), "error unknown variant `maybe`, expected `yes` or `no`");
  EXPECT_EQ(read_as<Colour>(R"("")"), "error unknown variant ``, expected one of `red`, `dark_blue`, `green`");
  // Null is accepted only because the type is optional; the plain enumeration above refuses it.
  EXPECT_EQ(read_as<std::optional<Pair>>("null"), "ok null");
  EXPECT_EQ(read_as<std::optional<Pair>>(R"("no")"), R"(ok "no")");
}

}  // namespace
}  // namespace jorv::wire::testing
