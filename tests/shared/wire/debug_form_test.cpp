// The diagnostic text form used in logs: `Name { field: value }`, Some/None, variant names, the
// bare name of a kind without fields, and secrets shown as <redacted>.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

TEST(DiagnosticForm, EveryValueTypeInDeclarationOrder) {
  test_msg::Sample s;
  s.device_id = "dev\t\"1\"\\\x1b\x7f";
  // The field is optional, so the output reveals that a token is set, but not its text.
  s.token = "hunter2";
  s.small = 1;
  s.medium = 2;
  // The largest u64 has to print digit for digit, which a detour through a signed or floating type
  // would spoil.
  s.large = 18446744073709551615u;
  s.offset = -4;
  s.ratio = 0.5f;
  // The last argument is in nanoseconds: 120'000'000 prints as .120.
  s.at = Timestamp::from_civil(2026, 3, 1, 8, 15, 0, 120'000'000);
  s.colour = Colour::DarkBlue;
  s.maybe = 7;
  s.points = {{1, 2}, {3, -4}};
  s.settings = {.name = "n", .enabled = false, .note = std::nullopt, .tags = {"a", "b"}};
  s.flag = true;
  EXPECT_EQ(to_debug_string(TestMessage(s)),
            R"(Sample { device_id: "dev\t\"1\"\\\u{1b}\u{7f}", token: Some(<redacted>), small: 1, medium: 2, )"
            R"(large: 18446744073709551615, offset: -4, ratio: 0.5, at: 2026-03-01T08:15:00.120Z, colour: DarkBlue, )"
            R"(maybe: Some(7), points: [Point { x: 1, y: 2 }, Point { x: 3, y: -4 }], )"
            R"(settings: Settings { name: "n", enabled: false, note: None, tags: ["a", "b"] }, payload: Null, flag: true })");
}

TEST(DiagnosticForm, SecretsNeverShowInTheClear) {
  test_msg::Sample s;
  EXPECT_NE(to_debug_string(TestMessage(s)).find("token: None"), std::string::npos);

  test_msg::Wrapped w;
  // Puts a secret inside a nested value, to show that redaction reaches below the outer kind.
  w.event = test_event::Key{"typed password"};
  w.secret = "s3cret";
  const std::string text = to_debug_string(TestMessage(w));
  EXPECT_EQ(text, "Wrapped { event: Key { text: <redacted> }, answer: Yes, solo: None, secret: Some(<redacted>) }");
  EXPECT_EQ(text.find("typed"), std::string::npos);
  // A required secret prints the bare marker, without the Some(...) that surrounds an optional
  // one.
  EXPECT_EQ(to_debug_string(Redeem{"d", "tok", 30}), R"(Redeem { device_id: "d", device_token: <redacted>, heartbeat_interval_secs: 30 })");
}

TEST(DiagnosticForm, KindWithoutFieldsAndSpecialValues) {
  EXPECT_EQ(to_debug_string(TestMessage(test_msg::Ping{})), "Ping");
  test_msg::Wrapped w;
  w.solo = Solo::Only;
  w.answer = Pair::No;
  EXPECT_EQ(to_debug_string(TestMessage(w)), "Wrapped { event: Move { x: 0, y: 0 }, answer: No, solo: Some(Only), secret: None }");
  // A float keeps its sign at zero, and 1e13 is printed with an exponent.
  EXPECT_EQ(to_debug_string(std::vector<float>{NAN, INFINITY, -INFINITY, 1e13f, -0.0f}), "[NaN, inf, -inf, 1e+13, -0.0]");
  // The length is passed explicitly because the text begins with a zero byte, where a plain
  // literal would end. The bytes c2 85 form one control character and are escaped; the printable é
  // stays as it is.
  EXPECT_EQ(to_debug_string(std::string("\0\r\n\xc2\x85 é", 8)), R"("\0\r\n\u{85} é")");
}

}  // namespace
}  // namespace jorv::wire::testing
