// A record read in one pass from its text: every fault carries a position and the first fault
// in text order wins.

#include <gtest/gtest.h>

#include <string>

#include "shared/wire/one_pass.h"
#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

// Decodes a Redeem straight from its text and writes the result out again, so that one string
// holds the whole outcome. Comparing it checks all three fields at once, in the order of
// wire_fields() whatever order the input used.
std::string read(std::string_view text) {
  auto r = decode_record_one_pass<Redeem>(text);
  // The error text already includes the line and column, so the tests below compare message and
  // position together.
  if (!r) return "error " + r.error().text();
  std::string out;
  Writer w(out);
  Codec<Redeem>::write(w, *r);
  return "ok " + out;
}

// Keys may come in any order, members Redeem does not name (server_time, policy) are skipped, and
// a line feed after the record is accepted. 18446744073709551615 is the largest uint64_t and must
// come back digit for digit. The array form has no keys, so its values are matched by position.
TEST(OnePassRecord, ReadsFieldsAsTheyAreMet) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":30})",
       R"(ok {"device_id":"d","device_token":"t","heartbeat_interval_secs":30})"},
      {R"({"heartbeat_interval_secs":0,"server_time":{"a":[1]},"device_token":"t","policy":null,"device_id":"d"})" "\n",
       R"(ok {"device_id":"d","device_token":"t","heartbeat_interval_secs":0})"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":18446744073709551615})",
       R"(ok {"device_id":"d","device_token":"t","heartbeat_interval_secs":18446744073709551615})"},
      {R"(["d","t",30])", R"(ok {"device_id":"d","device_token":"t","heartbeat_interval_secs":30})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// The column counts the bytes taken in on the line when the fault is raised. In {"device_id":42,
// the value fills columns 14 and 15, so the type fault stands at 15. An array or object in place
// of a scalar is refused before its bracket is consumed, so ["d"] starting at column 14 is
// reported at 13. A repeated key fails after the blanks behind it and before its colon: the key
// ends at 34, one blank follows, and the fault stands at 35.
TEST(OnePassRecord, EveryFaultCarriesItsPosition) {
  // The number 18446744073709551616, one past the largest uint64_t, is read as floating point and
  // fails by type, while -1 stays an integer and fails by value.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"{}", "error missing field `device_id` at line 1 column 2"},
      {R"({"device_id":"d","device_token":"t"})", "error missing field `heartbeat_interval_secs` at line 1 column 36"},
      {"null", "error invalid type: null, expected struct Redeem at line 1 column 4"},
      {R"("x")", "error invalid type: string \"x\", expected struct Redeem at line 1 column 3"},
      {"", "error EOF while parsing a value at line 1 column 0"},
      // The first fault in text order wins, even over malformed text after it.
      {R"({"device_id":42,]]])", "error invalid type: integer `42`, expected a string at line 1 column 15"},
      {R"({"device_id":null})", "error invalid type: null, expected a string at line 1 column 17"},
      {R"({"device_id":["d"]})", "error invalid type: sequence, expected a string at line 1 column 13"},
      {R"({"device_token":"a","device_token" :"b"})", "error duplicate field `device_token` at line 1 column 35"},
      {R"({"heartbeat_interval_secs":-1})", "error invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"heartbeat_interval_secs":30.0})", "error invalid type: floating point `30.0`, expected u64 at line 1 column 31"},
      {R"({"heartbeat_interval_secs":3e1})", "error invalid type: floating point `30.0`, expected u64 at line 1 column 30"},
      {R"({"heartbeat_interval_secs":-0})", "error invalid type: floating point `-0.0`, expected u64 at line 1 column 29"},
      {R"({"heartbeat_interval_secs":"30"})", "error invalid type: string \"30\", expected u64 at line 1 column 31"},
      {R"({"heartbeat_interval_secs":{}})", "error invalid type: map, expected u64 at line 1 column 27"},
      {R"({"heartbeat_interval_secs":18446744073709551616})",
       "error invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 47"},
      // Skipped members must be well-formed and count towards the nesting limit.
      {R"({"policy":{"a":[1,}})", "error expected value at line 1 column 19"},
      {R"({"policy":)" + std::string(127, '[') + std::string(127, ']') + "}", "error recursion limit exceeded at line 1 column 137"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":1} {})", "error trailing characters at line 1 column 66"},
      // The array form: fewer values is an invalid length, a fourth value trailing characters.
      {R"(["d"])", "error invalid length 1, expected struct Redeem with 3 elements at line 1 column 5"},
      {R"(["d","t",30,1])", "error trailing characters at line 1 column 13"},
      {R"(["d","t",30,])", "error trailing comma at line 1 column 13"},
      {R"(["d","t",30 x])", "error trailing characters at line 1 column 13"},
      {R"(["d","t",30)", "error EOF while parsing a list at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace jorv::wire::testing
