/*
 * Feeds JSON texts for the software, service and scheduled-task snapshots through reread_record
 * and compares one resulting string: "ok " with the record written out again, or "error " with the
 * message. Most texts wrap a list in the shared header, given either as named fields (kHeader) or
 * by position (kHeaderArray). The accepted cases pin the form in which a record is written,
 * whatever form it was read from. The refused cases pin which error is reported when input is
 * incomplete, too long or of the wrong kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/records/services.h"
#include "shared/records/software.h"
#include "tests/shared/agent/agent_test_util.h"
#include "tests/shared/agent/report_fixtures.h"

namespace jorv::testing {
namespace {

// One row of a table: name only labels a failure, text is the JSON to read, and expected is the
// whole result string including its "ok " or "error " prefix.
struct Case {
  std::string name;
  std::string text;
  std::string expected;
};

// The five header values by position. They must stay equal to those in kHeader and in the same
// order, because the array snapshot below is expected to come back with kHeader's named fields.
const std::string kHeaderArray = R"("mac","macos","14.4","0.1.0","2026-03-01T08:00:00Z")";
// The written form of an app with nothing but a name. Unset optional fields are written as null
// and not left out, so the short object and the array with four nulls both end up as this text.
const std::string kNameOnlyApp = R"({"name":"a","version":null,"publisher":null,"install_date":null,"install_location":null})";

TEST(SoftwareRecord, ReadAndWrittenBack) {
  // The key size isn't part of an app, so it is skipped on reading and missing from the output. An
  // install date is kept as plain text: "3/1/26 8:15" comes back unchanged, with no attempt to
  // read it as a time.
  const std::vector<Case> cases = {
      {"no apps", "{" + kHeader + R"(,"installed_apps":[]})", "ok {" + kHeader + R"(,"installed_apps":[]})"},
      {"name only", "{" + kHeader + R"(,"installed_apps":[{"name":"a","size":3}]})",
       "ok {" + kHeader + R"(,"installed_apps":[)" + kNameOnlyApp + "]}"},
      {"array entry with nulls", "{" + kHeader + R"(,"installed_apps":[["a",null,null,null,null]]})",
       "ok {" + kHeader + R"(,"installed_apps":[)" + kNameOnlyApp + "]}"},
      {"free-text date kept", "{" + kHeader + R"(,"installed_apps":[{"name":"a","install_date":"3/1/26 8:15"}]})",
       "ok {" + kHeader +
           R"(,"installed_apps":[{"name":"a","version":null,"publisher":null,"install_date":"3/1/26 8:15","install_location":null}]})"},
      {"array snapshot", "[" + kHeaderArray + ",[]]", "ok {" + kHeader + R"(,"installed_apps":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_record<SoftwareSnapshot>(c.text), c.expected) << c.name;
}

TEST(SoftwareRecord, Refused) {
  // With several faults the first one met decides the message. {"os":"macos"} lacks both hostname
  // and the list, and hostname is named. The second version is refused as a duplicate before its
  // number is looked at. Optional fields may be left out of an object but not cut off an array, so
  // ["a"] fails with length 1. Too few elements name the struct, while too many give "expected 6
  // elements in sequence".
  const std::vector<Case> cases = {
      {"no apps list", "{" + kHeader + "}", "error missing field `installed_apps`"},
      {"apps null", "{" + kHeader + R"(,"installed_apps":null})", "error invalid type: null, expected a sequence"},
      {"no host and no apps", R"({"os":"macos"})", "error missing field `hostname`"},
      {"app without name", "{" + kHeader + R"(,"installed_apps":[{}]})", "error missing field `name`"},
      {"app of one value", "{" + kHeader + R"(,"installed_apps":[["a"]]})",
       "error invalid length 1, expected struct InstalledApp with 5 elements"},
      {"app version twice", "{" + kHeader + R"(,"installed_apps":[{"name":"a","version":"1","version":2}]})",
       "error duplicate field `version`"},
      {"app a number", "{" + kHeader + R"(,"installed_apps":[3]})",
       "error invalid type: integer `3`, expected struct InstalledApp"},
      {"array of five", "[" + kHeaderArray + "]", "error invalid length 5, expected struct SoftwareSnapshot with 6 elements"},
      {"array of seven", "[" + kHeaderArray + ",[],1]", "error invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_record<SoftwareSnapshot>(c.text), c.expected) << c.name;
}

// Starts from two equal apps and changes one optional field at a time, going back to the original
// in between so that each inequality has a single cause.
TEST(SoftwareRecord, EntriesAreEqualOnlyWhenAllFiveFieldsAre) {
  const InstalledApp a{.name = "wget", .version = "1.24", .publisher = "Homebrew", .install_date = {}, .install_location = {}};
  InstalledApp b = a;
  EXPECT_EQ(a, b);
  b.version = "1.25";
  EXPECT_NE(a, b);
  b = a;
  // An empty string is a set value and must not compare equal to an unset field.
  b.install_location = "";
  EXPECT_NE(a, b);
}

TEST(ServiceRecords, ReadAndWrittenBack) {
  // The written form of a service whose two optional texts are unset. Both the object that leaves
  // them out and the array that gives null must produce it.
  const std::string svc_null = R"({"name":"s","display_name":null,"status":"running","start_type":"manual","description":null})";
  // Again an unknown key, pid, is dropped. Status and start type are read and written in lower
  // case with underscores, such as start_pending.
  const std::vector<Case> services = {
      {"empty list", "{" + kHeader + R"(,"services":[]})", "ok {" + kHeader + R"(,"services":[]})"},
      {"service without texts", "{" + kHeader + R"(,"services":[{"name":"s","status":"running","start_type":"manual","pid":4}]})",
       "ok {" + kHeader + R"(,"services":[)" + svc_null + "]}"},
      {"service array with nulls", "{" + kHeader + R"(,"services":[["s",null,"running","manual",null]]})",
       "ok {" + kHeader + R"(,"services":[)" + svc_null + "]}"},
      {"every status", "{" + kHeader + R"(,"services":[["s","S","start_pending","boot","d"],["t",null,"stop_pending","system",null]]})",
       "ok {" + kHeader +
           R"(,"services":[{"name":"s","display_name":"S","status":"start_pending","start_type":"boot","description":"d"},)"
           R"({"name":"t","display_name":null,"status":"stop_pending","start_type":"system","description":null}]})"},
  };
  for (const auto& c : services) EXPECT_EQ(reread_record<ServiceSnapshot>(c.text), c.expected) << c.name;

  // Run times are normalised to UTC when written: 10:00 at +02:00 becomes 08:00:00Z. The reader
  // also takes a space in place of T and a lower-case z, and the fraction .5 is written with three
  // digits as .500Z. The last result is text, so "0" keeps its quotes.
  const std::vector<Case> tasks = {
      {"empty list", "{" + kHeader + R"(,"tasks":[]})", "ok {" + kHeader + R"(,"tasks":[]})"},
      {"never run", "{" + kHeader + R"(,"tasks":[{"name":"t","status":"running"}]})",
       "ok {" + kHeader +
           R"(,"tasks":[{"name":"t","path":null,"status":"running","last_run_at":null,"next_run_at":null,"last_result":null,"author":null,"description":null}]})"},
      {"with run times", "{" + kHeader + R"(,"tasks":[["t","/p","queued","2026-03-01T10:00:00+02:00","2026-03-02 08:00:00.5z","0","me","d"]]})",
       "ok {" + kHeader +
           R"(,"tasks":[{"name":"t","path":"/p","status":"queued","last_run_at":"2026-03-01T08:00:00Z","next_run_at":"2026-03-02T08:00:00.500Z","last_result":"0","author":"me","description":"d"}]})"},
  };
  for (const auto& c : tasks) EXPECT_EQ(reread_record<ScheduledTaskSnapshot>(c.text), c.expected) << c.name;
}

TEST(ServiceRecords, Refused) {
  // Status names must match exactly, so neither a capital nor a hyphen is accepted. A task's ready
  // is unknown to a service, as the two have separate lists. The entry with two names also lacks
  // its status, but the duplicate is reported because missing fields are only noticed once the
  // object has been read.
  const std::vector<Case> services = {
      {"no list", "{" + kHeader + "}", "error missing field `services`"},
      {"service without start type", "{" + kHeader + R"(,"services":[{"name":"s","status":"running"}]})",
       "error missing field `start_type`"},
      {"status in capitals", "{" + kHeader + R"(,"services":[{"name":"s","status":"Running","start_type":"manual"}]})",
       "error unknown variant `Running`, expected one of `running`, `stopped`, `paused`, `start_pending`, `stop_pending`, `unknown`"},
      {"status with a hyphen", "{" + kHeader + R"(,"services":[{"name":"s","status":"start-pending","start_type":"manual"}]})",
       "error unknown variant `start-pending`, expected one of `running`, `stopped`, `paused`, `start_pending`, `stop_pending`, `unknown`"},
      {"task status on a service", "{" + kHeader + R"(,"services":[{"name":"s","status":"ready","start_type":"manual"}]})",
       "error unknown variant `ready`, expected one of `running`, `stopped`, `paused`, `start_pending`, `stop_pending`, `unknown`"},
      {"array of four", "{" + kHeader + R"(,"services":[["s",null,"running","manual"]]})",
       "error invalid length 4, expected struct ServiceInfo with 5 elements"},
      {"name twice", "{" + kHeader + R"(,"services":[{"name":"s","name":"t"}]})", "error duplicate field `name`"},
      {"snapshot array of seven", "[" + kHeaderArray + ",[],null]", "error invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : services) EXPECT_EQ(reread_record<ServiceSnapshot>(c.text), c.expected) << c.name;

  // The start type manual isn't a task status. A run time without Z or an offset is refused: the
  // text ends where the zone is expected, hence "premature end of input". Task arrays need all
  // eight elements even though six of the fields may be null.
  const std::vector<Case> tasks = {
      {"no tasks list", "{" + kHeader + R"(,"services":[]})", "error missing field `tasks`"},
      {"task without status", "{" + kHeader + R"(,"tasks":[{"name":"t"}]})", "error missing field `status`"},
      {"start type on a task", "{" + kHeader + R"(,"tasks":[{"name":"t","status":"manual"}]})",
       "error unknown variant `manual`, expected one of `ready`, `running`, `disabled`, `queued`, `unknown`"},
      {"bad run time", "{" + kHeader + R"(,"tasks":[{"name":"t","status":"ready","last_run_at":"2026-03-01T08:00:00"}]})",
       "error premature end of input"},
      {"task array short", "{" + kHeader + R"(,"tasks":[["t",null,"ready",null,null,null,null]]})",
       "error invalid length 7, expected struct ScheduledTaskInfo with 8 elements"},
      {"snapshot array short", "[" + kHeaderArray + "]",
       "error invalid length 5, expected struct ScheduledTaskSnapshot with 6 elements"},
  };
  for (const auto& c : tasks) EXPECT_EQ(reread_record<ScheduledTaskSnapshot>(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace jorv::testing
