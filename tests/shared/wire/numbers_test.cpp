// The number model (JSON integers are u64 or negative i64, everything else is a float) and the
// rules of the integer and float field types, with their error texts.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

// Runs tables of JSON texts through read_as for a field type chosen by name and compares the
// complete outcome, either "ok" with the value written back or "error" with the message. Each test
// hands its rows to check, which calls read_by_type for the dispatch. Many float rows deliberately
// target u32: such a field refuses floats and quotes them, so the error text shows how the parsed
// number was classified and formatted.
struct Case {
  std::string_view type;
  std::string json;
  std::string expected;
};

// Maps the name in a row to a template argument, since a table of strings cannot carry a type. A
// new field type needs a branch here before rows can use it.
std::string read_by_type(std::string_view type, std::string_view json) {
  if (type == "u8") return read_as<uint8_t>(json);
  if (type == "u16") return read_as<uint16_t>(json);
  if (type == "u32") return read_as<uint32_t>(json);
  if (type == "u64") return read_as<uint64_t>(json);
  if (type == "i32") return read_as<int32_t>(json);
  if (type == "f32") return read_as<float>(json);
  // The failure is not fatal, so the function still has to return; the empty string matches no
  // expected text in the tables, and the remaining rows still run.
  ADD_FAILURE() << "no such type " << type;
  return {};
}

void check(const std::vector<Case>& cases) {
  // Failures of all tables are reported at this one line, so the type and JSON are streamed to
  // identify the row.
  for (const auto& c : cases) EXPECT_EQ(read_by_type(c.type, c.json), c.expected) << c.type << " from " << c.json;
}

// An integer that does not fit is an invalid value, not an invalid type, and the message quotes it
// in full. So 255 fits u8 and 256 does not, and a negative number meets the same fault in an
// unsigned field.
TEST(Numbers, UnsignedIntegersInAndOutOfRange) {
  check({
      {"u8", "0", "ok 0"},
      {"u8", "255", "ok 255"},
      {"u8", "256", "error invalid value: integer `256`, expected u8"},
      {"u8", "-1", "error invalid value: integer `-1`, expected u8"},
      {"u16", "65535", "ok 65535"},
      {"u16", "65536", "error invalid value: integer `65536`, expected u16"},
      {"u32", "4294967295", "ok 4294967295"},
      {"u32", "4294967296", "error invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "error invalid value: integer `-1`, expected u32"},
      {"u64", "18446744073709551615", "ok 18446744073709551615"},
      {"u64", "-9223372036854775808", "error invalid value: integer `-9223372036854775808`, expected u64"},
  });
}

// Both signs need their own bound: 2147483648 is one above the i32 maximum and -2147483649 one
// below the minimum. The smallest 64-bit integer must be refused too, not cut down to 32 bits.
TEST(Numbers, SignedIntegersInAndOutOfRange) {
  check({
      {"i32", "2147483647", "ok 2147483647"},
      {"i32", "-2147483648", "ok -2147483648"},
      {"i32", "2147483648", "error invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "error invalid value: integer `-2147483649`, expected i32"},
      {"i32", "-9223372036854775808", "error invalid value: integer `-9223372036854775808`, expected i32"},
  });
}

// The spelling decides, not the value: 30.0 and 1e3 are whole but still refused. -0 counts as a
// float because an integer could not keep its sign. 18446744073709551616 is one past the u64
// maximum and -9223372036854775809 one below the i64 minimum, so both fall over to floats. The
// message shows the parsed value in written form, not the source text, hence 1000.0 for 1e3.
TEST(Numbers, AnythingButAPlainIntegerIsAFloatAndRefusedByIntegerFields) {
  check({
      {"u32", "30.0", "error invalid type: floating point `30.0`, expected u32"},
      {"u32", "5.0", "error invalid type: floating point `5.0`, expected u32"},
      {"u32", "1e3", "error invalid type: floating point `1000.0`, expected u32"},
      {"u32", "1E+2", "error invalid type: floating point `100.0`, expected u32"},
      {"u32", "-0", "error invalid type: floating point `-0.0`, expected u32"},
      {"u32", "-0.0", "error invalid type: floating point `-0.0`, expected u32"},
      {"u64", "18446744073709551616", "error invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"u64", "123456789012345678901234", "error invalid type: floating point `1.2345678901234569e+23`, expected u64"},
      {"i32", "-9223372036854775809", "error invalid type: floating point `-9.223372036854776e+18`, expected i32"},
      {"i32", "1.5", "error invalid type: floating point `1.5`, expected i32"},
      {"u8", "0.5", "error invalid type: floating point `0.5`, expected u8"},
      {"u16", "2e0", "error invalid type: floating point `2.0`, expected u16"},
  });
}

// Scalars are quoted with their value, while arrays and objects are named only as sequence and
// map. An f32 refuses null although an infinite f32 is written as null, so such a value does not
// read back.
TEST(Numbers, OtherJsonTypesAreInvalidTypes) {
  check({
      {"u32", "null", "error invalid type: null, expected u32"},
      {"u32", "true", "error invalid type: boolean `true`, expected u32"},
      {"u32", "false", "error invalid type: boolean `false`, expected u32"},
      {"u32", "[]", "error invalid type: sequence, expected u32"},
      {"u32", "{}", "error invalid type: map, expected u32"},
      {"u32", R"("30")", "error invalid type: string \"30\", expected u32"},
      {"i32", "null", "error invalid type: null, expected i32"},
      {"f32", "null", "error invalid type: null, expected f32"},
      {"f32", R"("1")", "error invalid type: string \"1\", expected f32"},
  });
}

// 16777217 is 2^24 + 1, which a 32-bit float cannot hold, and the tie goes to the even neighbour
// 16777216. 3.40282356e38 lies just under the midpoint between the largest float and 2^128, so it
// rounds down to that float, while 3.4028236e38 lies above it and becomes infinite. 1e-46 is less
// than half the smallest subnormal and gives zero.
TEST(Numbers, FloatFieldsTakeAnyNumberAndSaturateToInfinity) {
  check({
      {"f32", "3", "ok 3.0"},
      {"f32", "-3", "ok -3.0"},
      {"f32", "0.1", "ok 0.1"},
      {"f32", "16777217", "ok 16777216.0"},
      {"f32", "18446744073709551615", "ok 1.8446744e+19"},
      {"f32", "3.40282356e38", "ok 3.4028235e+38"},
      // Beyond the 32-bit range the value becomes infinite, which is written as null.
      {"f32", "3.4028236e38", "ok null"},
      {"f32", "1e39", "ok null"},
      {"f32", "-1e39", "ok null"},
      {"f32", "1e300", "ok null"},
      {"f32", "-0", "ok -0.0"},
      {"f32", "1e-46", "ok 0.0"},
      {"f32", "1e-400", "ok 0.0"},
      {"f32", "-1e-400", "ok -0.0"},
  });
}

// The last row has far more digits than a u64 can hold, yet its exponent brings the value back to
// 1.0, so digits and exponent must be weighed together.
TEST(Numbers, FloatDescriptionsInErrorTexts) {
  // Shortest digits that read back as the same double; fixed notation from 1e-5 to below 1e16.
  check({
      {"u32", "1e20", "error invalid type: floating point `1e+20`, expected u32"},
      {"u32", "1.5e300", "error invalid type: floating point `1.5e+300`, expected u32"},
      {"u32", "0.00001", "error invalid type: floating point `0.00001`, expected u32"},
      {"u32", "0.000001", "error invalid type: floating point `1e-6`, expected u32"},
      {"u32", "0.0000123", "error invalid type: floating point `0.0000123`, expected u32"},
      {"u32", "1e15", "error invalid type: floating point `1000000000000000.0`, expected u32"},
      {"u32", "1e16", "error invalid type: floating point `1e+16`, expected u32"},
      {"u32", "123.456", "error invalid type: floating point `123.456`, expected u32"},
      {"u32", "5e-324", "error invalid type: floating point `5e-324`, expected u32"},
      {"u32", "1e-310", "error invalid type: floating point `1e-310`, expected u32"},
      {"u32", "1.7976931348623157e308", "error invalid type: floating point `1.7976931348623157e+308`, expected u32"},
      {"u32", "0.1e1", "error invalid type: floating point `1.0`, expected u32"},
      {"u32", "100000000000000000000000000000000000000000000e-44", "error invalid type: floating point `1.0`, expected u32"},
  });
}

// The range fault carries a position and names no expected type, unlike the field errors; the
// column equals the length of the number, 5 for 1e309. The exponent alone does not decide:
// 0.0000001e316 is 1e309 and overflows, while 0e999 is plain zero. Underflow keeps the sign, so
// -1e-400 gives -0.0.
TEST(Numbers, UnderflowReadsAsZeroAndOnlyOverflowIsOutOfRange) {
  check({
      {"u32", "1e-400", "error invalid type: floating point `0.0`, expected u32"},
      {"u32", "-1e-400", "error invalid type: floating point `-0.0`, expected u32"},
      {"u32", "0.0000000000000000000000000000000000000001e-300", "error invalid type: floating point `0.0`, expected u32"},
      {"u32", "1e309", "error number out of range at line 1 column 5"},
      {"u32", "-1.8e308", "error number out of range at line 1 column 8"},
      {"u32", "0.0000001e316", "error number out of range at line 1 column 13"},
      {"u32", "0e999", "error invalid type: floating point `0.0`, expected u32"},
  });
}

}  // namespace
}  // namespace jorv::wire::testing
