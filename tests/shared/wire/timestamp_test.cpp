// Timestamps: the written form (UTC, 0/3/6/9 fraction digits) and the reading grammar with its
// relaxed forms, offsets and fixed error texts.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

// A written time uses the shortest of the four fraction widths that loses nothing, so trailing
// zeros stay within a group: 120'000'000 ns is ".120" rather than ".12", 1'000 ns needs six digits
// and 1 ns needs all nine. Years 0 to 9999 print as four digits without a sign. Outside that range
// the sign is written, and the digits are still padded to four, hence "+10000" and "-0001".
TEST(Timestamps, WrittenFormPicksZeroThreeSixOrNineFractionDigits) {
  // Has no fraction of its own; the rows below pair its seconds with different nanosecond counts,
  // so only the fraction changes between them.
  const Timestamp base = Timestamp::from_civil(2026, 3, 1, 8, 15, 0);
  struct Case {
    // Built as {seconds since 1970, nanoseconds}. Seconds may be negative: {-1, 0} is the last
    // second of 1969.
    Timestamp t;
    std::string_view text;
  } cases[] = {
      {base, "2026-03-01T08:15:00Z"},
      {{base.secs, 120'000'000}, "2026-03-01T08:15:00.120Z"},
      {{base.secs, 250'000'000}, "2026-03-01T08:15:00.250Z"},
      {{base.secs, 1'000}, "2026-03-01T08:15:00.000001Z"},
      {{base.secs, 123'456'000}, "2026-03-01T08:15:00.123456Z"},
      {{base.secs, 1}, "2026-03-01T08:15:00.000000001Z"},
      {{base.secs, 123'456'789}, "2026-03-01T08:15:00.123456789Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {Timestamp::from_civil(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {Timestamp::from_civil(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {Timestamp::from_civil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {Timestamp::from_civil(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00Z"},
      {Timestamp::from_civil(-1, 1, 1, 0, 0, 0), "-0001-01-01T00:00:00Z"},
      {Timestamp::from_civil(-12345, 6, 7, 0, 0, 0), "-12345-06-07T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.t), c.text);
}

// Folds both outcomes into one string so that a single table column can hold either. An accepted
// text is written back through format_timestamp, so expectations show the instant in UTC rather
// than the spelling that was read: "10:15:00+02:00" comes back as "08:15:00Z". The reading tests
// therefore also depend on the written form checked above.
std::string read(std::string_view text) {
  auto t = parse_timestamp(text);
  return t ? "ok " + format_timestamp(*t) : "error " + t.error();
}

// The offset is subtracted from the local time, which can change the date: 00:30 on 1 March at
// +23:59 is 00:31 on 28 February. Inside an offset the colon may be missing, repeated or
// surrounded by spaces, and U+2212 counts as a minus sign. A short year is taken literally, so
// "26" is the year 26 and not 2026. More than four year digits are accepted only after a sign.
TEST(Timestamps, ReadingAcceptsRfc3339AndItsRelaxedForms) {
  struct Case {
    // Some literals are split after a hex escape because the escape would otherwise swallow the
    // digits that follow: "\x92" and "02:00" must stay apart, or the compiler reads "\x9202" as
    // one character.
    std::string text;
    std::string_view expected;
  } cases[] = {
      {"2026-03-01T08:15:00Z", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T10:15:00+02:00", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T10:15:00+0200", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T10:15:00+02 : 00", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T10:15:00+02::00", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T06:15:00-02:00", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T06:15:00\xe2\x88\x92" "02:00", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T08:15:00-00:00", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T00:30:00+23:59", "ok 2026-02-28T00:31:00Z"},
      {"2026-03-01 08:15:00z", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01t08:15:00Z", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T08:15:00UTC", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T08:15:00 uTc", "ok 2026-03-01T08:15:00Z"},
      {"2026-03-01T08:15:00.5Z", "ok 2026-03-01T08:15:00.500Z"},
      {"2026-03-01T08:15:00.000001Z", "ok 2026-03-01T08:15:00.000001Z"},
      // Fractions keep their first nine digits; the rest are dropped, never rounded.
      {"2026-03-01T08:15:00.123456789123Z", "ok 2026-03-01T08:15:00.123456789Z"},
      {"2026-03-01T08:15:00.9999999999Z", "ok 2026-03-01T08:15:00.999999999Z"},
      // One-digit fields, short years, signed years, white space around the parts.
      {"2026-3-1T8:5:0Z", "ok 2026-03-01T08:05:00Z"},
      {"26-03-01T08:15:00Z", "ok 0026-03-01T08:15:00Z"},
      {"+12026-03-01T08:15:00Z", "ok +12026-03-01T08:15:00Z"},
      {"-0001-03-01T08:15:00Z", "ok -0001-03-01T08:15:00Z"},
      {" 2026 - 03 -01T 08 : 15 :00 Z \t\n", "ok 2026-03-01T08:15:00Z"},
      {"\xc2\xa0" "2026-03-01T08:15:00Z\xe3\x80\x80", "ok 2026-03-01T08:15:00Z"},
      {"2024-02-29T12:00:00Z", "ok 2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "ok 2000-02-29T12:00:00Z"},
      // A leap second rolls over into the next minute.
      {"2026-03-01T08:15:60Z", "ok 2026-03-01T08:16:00Z"},
      {"+262143-12-31T23:59:59Z", "ok +262143-12-31T23:59:59Z"},
      // The ends of the form every writer produces.
      {"0000-01-01T00:00:00Z", "ok 0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "ok 9999-12-31T23:59:59.999999999Z"},
      {"2026-03-01T08:15:00.1Z", "ok 2026-03-01T08:15:00.100Z"},
  };
  // Many rows expect the same text, so the input is added to the failure message to tell which row
  // broke.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// Which error wins depends on when each check runs. Month, day and time limits apply as a field is
// read: "0x" as a month gives 0, which is out of range before the "x" is looked at. Whether the
// day exists in its month is checked only at the end, so 30 February without a zone reports the
// missing input instead. The year has both kinds of limit: +3000000000 fails at once even without
// a zone, while +262144 fails only once the text is complete.
TEST(Timestamps, ReadingFailsWithTheTextOfTheFirstFault) {
  struct Case {
    std::string text;
    // Includes the "error " prefix that read() puts before the parser's own text.
    std::string_view expected;
  } cases[] = {
      {"", "error premature end of input"},
      {"2026", "error premature end of input"},
      {"2026-03-01", "error premature end of input"},
      {"2026-03-01T", "error premature end of input"},
      {"2026-03-01T08:15:00", "error premature end of input"},
      {"2026-03-01T08:15:00.", "error premature end of input"},
      {"2026-03-01T08:15:00+0", "error premature end of input"},
      {"2026-03-01T08:15:00+x", "error premature end of input"},
      {"2026-03-01T08:15:00+02:0", "error premature end of input"},
      {"2026-03-01T08:15:00+02:", "error premature end of input"},
      {"2026/03/01T08:15:00Z", "error input contains invalid characters"},
      {"2026-03-01X08:15:00Z", "error input contains invalid characters"},
      {"2026-03-01 T08:15:00Z", "error input contains invalid characters"},
      {"20260-03-01T08:15:00Z", "error input contains invalid characters"},
      {"2026-x3-01T08:15:00Z", "error input contains invalid characters"},
      {"2026-0x-01T08:15:00Z", "error input is out of range"},
      {"2026-03-01T08:15:00.Z", "error input contains invalid characters"},
      {"2026-03-01T08:15:00+xx", "error input contains invalid characters"},
      {"2026-03-01T08:15:00+02:5x", "error input contains invalid characters"},
      {"2026-03-01T08:15:00UT", "error input contains invalid characters"},
      {"2026-03-01T08:15:00GMT", "error input contains invalid characters"},
      {"x2026-03-01T08:15:00Z", "error input contains invalid characters"},
      {"2026-03-01T08:15:00Z x", "error trailing input"},
      {"2026-03-01T08:15:00Zx", "error trailing input"},
      {"2026-03-01T08:15:00+02:000", "error trailing input"},
      {"2026-13-01T08:15:00Z", "error input is out of range"},
      {"2026-00-01T08:15:00Z", "error input is out of range"},
      {"2026-03-00T08:15:00Z", "error input is out of range"},
      {"2026-03-32T08:15:00Z", "error input is out of range"},
      {"2026-03-01T24:00:00Z", "error input is out of range"},
      {"2026-03-01T08:60:00Z", "error input is out of range"},
      {"2026-03-01T08:15:61Z", "error input is out of range"},
      {"2026-03-01T08:15:00+24:00", "error input is out of range"},
      {"2026-03-01T08:15:00+02:60", "error input is out of range"},
      {"+3000000000-01-01T00:00:00", "error input is out of range"},
      {"+262144-01-01T00:00:00Z", "error input is out of range"},
      // Dates that do not exist are refused as out of range, once the whole text has been read.
      {"2026-02-30T08:15:00Z", "error input is out of range"},
      {"2023-02-29T08:15:00Z", "error input is out of range"},
      {"1900-02-29T08:15:00Z", "error input is out of range"},
      {"2026-04-31T08:15:00Z", "error input is out of range"},
      {"2026-02-30T08:15:00", "error premature end of input"},
      {"+262144-01-01T00:00:00", "error premature end of input"},
      // In range locally but not once the offset is applied.
      {"+262143-12-31T23:59:59-01:00", "error no possible date and time matching input"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// Here the value passes through JSON, where a wrong type is reported before the timestamp grammar
// is tried, while a string that breaks the grammar keeps the parser's own error text.
TEST(Timestamps, FieldRulesAroundTimestamps) {
  EXPECT_EQ(read_as<Timestamp>(R"("2024-03-01T12:00:05+02:00")"), R"(ok "2024-03-01T10:00:05Z")");
  EXPECT_EQ(read_as<Timestamp>("null"), "error invalid type: null, expected an RFC 3339 formatted date and time string");
  // A number is refused, not taken as seconds since 1970.
  EXPECT_EQ(read_as<Timestamp>("1700000000"),
            "error invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(read_as<Timestamp>(R"("2024-03-01T12:00:05")"), "error premature end of input");
  // Only the optional wrapper gives null a meaning; the plain type above refuses it.
  EXPECT_EQ(read_as<std::optional<Timestamp>>("null"), "ok null");
  // A default that depends on the time of reading comes from the kind's clock, only when absent.
  EXPECT_EQ(round_trip(R"({"type":"stamped","id":"a"})"), R"(ok {"type":"stamped","id":"a","ts":"2001-09-09T01:46:40.000000005Z"})");
  // A timestamp that is present is kept as sent, and the clock's value does not replace it.
  EXPECT_EQ(round_trip(R"({"type":"stamped","id":"a","ts":"2026-03-01T08:15:00.120Z"})"),
            R"(ok {"type":"stamped","id":"a","ts":"2026-03-01T08:15:00.120Z"})");
  // An explicit null is not the same as an absent field: it does not bring in the default and
  // fails like any other null timestamp.
  EXPECT_EQ(round_trip(R"({"type":"stamped","id":"a","ts":null})"),
            "error invalid type: null, expected an RFC 3339 formatted date and time string");
}

}  // namespace
}  // namespace jorv::wire::testing
