/*
 * Reads remote file entries and user records from JSON through reread_record and compares the
 * outcome with an exact string, either the record written back or the error. One test holds the
 * accepted forms, as object or positional array, and the other the refused ones.
 */
#include "shared/records/file_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shared/agent/agent_test_util.h"

namespace jorv::testing {
namespace {

// expected includes the leading ok or error word, so one comparison covers both outcome and
// content.
struct Case {
  std::string name;
  std::string text;
  std::string expected;
};

TEST(FileEntryRecords, ReadAndWrittenBack) {
  // An absent size becomes 0 and is written, while an absent or null time is left out.
  // 18446744073709551615 is the largest u64 and must survive without rounding. Arrays may stop
  // after the second position, as the size and time after it have defaults.
  const std::vector<Case> entries = {
      {"without a time", R"({"name":"a","is_dir":false,"size_bytes":3})", R"(ok {"name":"a","is_dir":false,"size_bytes":3})"},
      {"time null and no size", R"({"modified_unix_secs":null,"is_dir":true,"name":"a"})",
       R"(ok {"name":"a","is_dir":true,"size_bytes":0})"},
      {"with a time, written last", R"({"modified_unix_secs":1700000000,"name":"a","is_dir":false,"size_bytes":18446744073709551615})",
       R"(ok {"name":"a","is_dir":false,"size_bytes":18446744073709551615,"modified_unix_secs":1700000000})"},
      {"array of two", R"(["a",true])", R"(ok {"name":"a","is_dir":true,"size_bytes":0})"},
      {"array of three", R"(["a",false,5])", R"(ok {"name":"a","is_dir":false,"size_bytes":5})"},
      {"array of four with null", R"(["a",false,5,null])", R"(ok {"name":"a","is_dir":false,"size_bytes":5})"},
  };
  for (const auto& c : entries) EXPECT_EQ(reread_record<RemoteFsEntry>(c.text), c.expected) << c.name;

  // The uid key is unknown to the record and is skipped, and the output follows field order rather
  // than input order.
  const std::vector<Case> users = {
      {"object with an extra key", R"({"uid":501,"is_current":true,"username":"ann"})",
       R"(ok {"username":"ann","is_current":true})"},
      {"array", R"(["bob",false])", R"(ok {"username":"bob","is_current":false})"},
  };
  for (const auto& c : users) EXPECT_EQ(reread_record<OsUser>(c.text), c.expected) << c.name;
}

TEST(FileEntryRecords, Refused) {
  // The size default covers an absent member only; an explicit null is an error. An empty object
  // names the first missing field, name, while arrays report a length: one element is too short
  // because is_dir has no default, and five is one more than the record's four.
  const std::vector<Case> entries = {
      {"no name and no flag", R"({})", "error missing field `name`"},
      {"no flag", R"({"name":"a"})", "error missing field `is_dir`"},
      {"size null", R"({"name":"a","is_dir":true,"size_bytes":null})", "error invalid type: null, expected u64"},
      {"negative size", R"({"name":"a","is_dir":true,"size_bytes":-1})", "error invalid value: integer `-1`, expected u64"},
      {"flag as 1", R"({"name":"a","is_dir":1})", "error invalid type: integer `1`, expected a boolean"},
      {"flag as text", R"({"name":"a","is_dir":"true"})", "error invalid type: string \"true\", expected a boolean"},
      {"array of one", R"(["a"])", "error invalid length 1, expected struct RemoteFsEntry with 4 elements"},
      {"array of none", R"([])", "error invalid length 0, expected struct RemoteFsEntry with 4 elements"},
      {"array of five", R"(["a",true,1,2,3])", "error invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& c : entries) EXPECT_EQ(reread_record<RemoteFsEntry>(c.text), c.expected) << c.name;

  // A repeated member is refused instead of letting the last value win. Both fields are required,
  // so only arrays of exactly two elements are accepted.
  const std::vector<Case> users = {
      {"no flag", R"({"username":"ann"})", "error missing field `is_current`"},
      {"name twice", R"({"username":"ann","username":"bob","is_current":true})", "error duplicate field `username`"},
      {"array of one", R"(["ann"])", "error invalid length 1, expected struct OsUser with 2 elements"},
      {"array of three", R"(["ann",true,1])", "error invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : users) EXPECT_EQ(reread_record<OsUser>(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace jorv::testing
