/*
 * Passes JSON texts of agent job reports, such as update, patch, package and power results,
 * through reread_agent_message and compares the whole string it returns. An accepted text comes
 * back as "ok " and the message written out again, a refused one as "error " and the reason. Both
 * tests hand their table to run_cases, which keeps the envelope clock fixed, so the time added to
 * a report sent without an envelope is known. The comparison is exact, so field order, left-out
 * fields and the wording of errors are all pinned here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/agent_message.h"
#include "tests/shared/agent/agent_test_util.h"

namespace jorv::testing {
namespace {

// One table row. Rows are filled by position and all three members are strings, so two swapped
// values still compile and show up only as a failed comparison. The unnamed namespace keeps this
// type apart from the types of the same name in the sibling test files.
struct Case {
  std::string name;
  // The message as JSON, either an object with a "type" key or an array whose first value is the
  // type and whose other values are matched to fields by position.
  std::string text;
  // The full result with its "ok " or "error " prefix. JSON is compared as text, so a changed key
  // order or an added space fails even where the meaning stays the same.
  std::string expected;
};

// The envelope expected when the text brings none. Its time has to agree with the one
// FixedEnvelopeClock supplies, or the accepted rows fail. It is a std::string so that + can join
// it to the raw literals around it.
const std::string kEnv = R"("envelope":{"ts":"2026-03-01T08:15:00Z"})";

void run_cases(const std::vector<Case>& cases) {
  // Has to exist before the first text is read and last until the loop ends, because the accepted
  // rows expect its time in their output.
  FixedEnvelopeClock clock;
  // EXPECT_EQ does not end the test, so one run reports each row that differs. The name is added
  // because all rows fail at this same source line.
  for (const auto& c : cases) EXPECT_EQ(reread_agent_message(c.text), c.expected) << c.name;
}

// Fields are written in a fixed order whatever order they arrive in: one text has progress_percent
// before device_id, yet it is written after message. In update_progress an absent or null
// attempt_id or progress_percent is left out of the output, while 0 is a real value and stays. The
// percentage is limited by its u8 type and not by 100, so 150 and 255 pass. A patch result without
// reboot_required is written with false.
TEST(JobReports, ReadAndWrittenBack) {
  // The four fields written between attempt_id and progress_percent, without braces or outer
  // commas, so a row can put the optional fields on either side. The step "recovery" is valid
  // here, although patch_install_progress refuses it.
  const std::string progress = R"("build_id":"b","step":"recovery","status":"failed","message":"m")";
  // The three ids that open both patch reports. There attempt_id is required, unlike in
  // update_progress.
  const std::string patch = R"("device_id":"d","attempt_id":"a","patch_id":"p")";
  // Steps, statuses and power actions may also arrive as an object with one key and empty content,
  // such as {"skipped":null}, and are written back as the plain string. In array form a null keeps
  // the place of an optional field in the middle, and optional fields at the end may be left off:
  // the update_progress array stops after message, before the percentage and the envelope.
  run_cases({
      {"update progress without attempt and percent", R"({"type":"update_progress","device_id":"d",)" + progress + "}",
       R"(ok {"type":"update_progress","device_id":"d",)" + progress + "," + kEnv + "}"},
      {"update progress with null attempt and percent",
       R"({"type":"update_progress","device_id":"d","attempt_id":null,"progress_percent":null,)" + progress + "}",
       R"(ok {"type":"update_progress","device_id":"d",)" + progress + "," + kEnv + "}"},
      {"update progress with attempt and percent 0",
       R"({"type":"update_progress","progress_percent":0,"device_id":"d","attempt_id":"a",)" + progress + "}",
       R"(ok {"type":"update_progress","device_id":"d","attempt_id":"a",)" + progress + R"(,"progress_percent":0,)" +
           kEnv + "}"},
      {"update progress at 255", R"({"type":"update_progress","device_id":"d","progress_percent":255,)" + progress + "}",
       R"(ok {"type":"update_progress","device_id":"d",)" + progress + R"(,"progress_percent":255,)" + kEnv + "}"},
      {"update progress steps in object form",
       R"({"type":"update_progress","device_id":"d","build_id":"b","step":{"verifying_sha256":{}},"status":{"skipped":null},"message":""})",
       R"(ok {"type":"update_progress","device_id":"d","build_id":"b","step":"verifying_sha256","status":"skipped","message":"",)" +
           kEnv + "}"},
      {"update progress as an array with null attempt", R"(["update_progress","d",null,"b","staging","running","m"])",
       R"(ok {"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":"running","message":"m",)" +
           kEnv + "}"},
      {"update result", R"({"type":"update_result","device_id":"d","build_id":"b","success":true,"message":"m"})",
       R"(ok {"type":"update_result","device_id":"d","build_id":"b","success":true,"message":"m",)" + kEnv + "}"},
      {"install package result",
       R"({"type":"install_package_result","device_id":"d","job_id":"j","url":"u","sha256":"h","success":false,"message":"m"})",
       R"(ok {"type":"install_package_result","device_id":"d","job_id":"j","url":"u","sha256":"h","success":false,"message":"m",)" +
           kEnv + "}"},
      {"uninstall ack", R"({"type":"uninstall_ack","device_id":"d","success":true,"message":"m"})",
       R"(ok {"type":"uninstall_ack","device_id":"d","success":true,"message":"m",)" + kEnv + "}"},
      {"ad hoc self uninstall", R"({"type":"ad_hoc_self_uninstall","device_id":"d","reason":"expired"})",
       R"(ok {"type":"ad_hoc_self_uninstall","device_id":"d","reason":"expired",)" + kEnv + "}"},
      {"power action", R"({"type":"power_action_result","device_id":"d","action":"reboot","success":true,"message":"m"})",
       R"(ok {"type":"power_action_result","device_id":"d","action":"reboot","success":true,"message":"m",)" + kEnv + "}"},
      {"power action in object form",
       R"({"type":"power_action_result","device_id":"d","action":{"reboot":null},"success":true,"message":"m"})",
       R"(ok {"type":"power_action_result","device_id":"d","action":"reboot","success":true,"message":"m",)" + kEnv + "}"},
      {"user notification",
       R"({"type":"user_notification_result","device_id":"d","command_id":"c","success":false,"message":"m"})",
       R"(ok {"type":"user_notification_result","device_id":"d","command_id":"c","success":false,"message":"m",)" + kEnv +
           "}"},
      {"wake on lan keeps any mac text",
       R"({"type":"wake_on_lan_result","device_id":"d","target_device_id":"t","mac":"zz","success":true,"message":"m"})",
       R"(ok {"type":"wake_on_lan_result","device_id":"d","target_device_id":"t","mac":"zz","success":true,"message":"m",)" +
           kEnv + "}"},
      {"patch progress without percent",
       R"({"type":"patch_install_progress",)" + patch + R"(,"step":"reboot_pending","status":"succeeded","message":"m"})",
       R"(ok {"type":"patch_install_progress",)" + patch + R"(,"step":"reboot_pending","status":"succeeded","message":"m",)" +
           kEnv + "}"},
      {"patch progress at 150", R"({"type":"patch_install_progress",)" + patch +
                                    R"(,"step":"installing","status":"running","message":"m","progress_percent":150})",
       R"(ok {"type":"patch_install_progress",)" + patch +
           R"(,"step":"installing","status":"running","message":"m","progress_percent":150,)" + kEnv + "}"},
      {"patch progress array of six", R"(["patch_install_progress","d","a","p","searching","pending","m"])",
       R"(ok {"type":"patch_install_progress",)" + patch + R"(,"step":"searching","status":"pending","message":"m",)" +
           kEnv + "}"},
      {"patch progress array of seven with null", R"(["patch_install_progress","d","a","p","searching","pending","m",null])",
       R"(ok {"type":"patch_install_progress",)" + patch + R"(,"step":"searching","status":"pending","message":"m",)" +
           kEnv + "}"},
      {"patch result without reboot flag",
       R"({"type":"patch_install_result",)" + patch + R"(,"success":true,"outcome":"installed","message":"m"})",
       R"(ok {"type":"patch_install_result",)" + patch +
           R"(,"success":true,"outcome":"installed","message":"m","reboot_required":false,)" + kEnv + "}"},
  });
}

TEST(JobReports, Refused) {
  const std::string patch = R"("device_id":"d","attempt_id":"a","patch_id":"p")";
  // The list the reader gives for an unknown status, in its own order, so adding or reordering a
  // status there changes this text too. Names are matched with their case, which is why "Failed"
  // is unknown.
  const std::string job_status_names = "one of `pending`, `running`, `succeeded`, `failed`, `skipped`";
  // The number in an "invalid length" error is the position, counted from 0 after the type, of the
  // first required value that is absent. For ["update_progress","d"] the device is at 0,
  // attempt_id at 1 may be missing and build_id at 2 may not, which gives 2. The total of 8 counts
  // the optional fields and the envelope as well.
  run_cases({
      {"progress percent 256",
       R"({"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":"running","message":"m","progress_percent":256})",
       "error invalid value: integer `256`, expected u8"},
      {"progress percent -1",
       R"({"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":"running","message":"m","progress_percent":-1})",
       "error invalid value: integer `-1`, expected u8"},
      {"progress percent 50.5",
       R"({"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":"running","message":"m","progress_percent":50.5})",
       "error invalid type: floating point `50.5`, expected u8"},
      {"status with a capital", R"({"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":"Failed","message":"m"})",
       "error unknown variant `Failed`, expected " + job_status_names},
      {"status as a number", R"({"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":2,"message":"m"})",
       "error invalid type: integer `2`, expected string or map"},
      {"status as an object of two", R"({"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":{"failed":null,"running":null},"message":"m"})",
       "error invalid value: map, expected map with a single key"},
      {"status as an object holding a value", R"({"type":"update_progress","device_id":"d","build_id":"b","step":"staging","status":{"failed":1},"message":"m"})",
       "error invalid type: integer `1`, expected unit"},
      {"recovery is no patch step", R"({"type":"patch_install_progress",)" + patch + R"(,"step":"recovery","status":"failed","message":"m"})",
       "error unknown variant `recovery`, expected one of `accepted`, `searching`, `downloading`, `installing`, `reboot_pending`"},
      {"update progress without build and message", R"({"type":"update_progress","device_id":"d","step":"staging","status":"running"})",
       "error missing field `build_id`"},
      {"update progress without device, build and message", R"({"type":"update_progress","step":"staging","status":"running"})",
       "error missing field `device_id`"},
      {"update progress array with only the device", R"(["update_progress","d"])",
       "error invalid length 2, expected struct variant AgentMessage::UpdateProgress with 8 elements"},
      {"patch progress without attempt", R"({"type":"patch_install_progress","device_id":"d","patch_id":"p","step":"searching","status":"running","message":"m"})",
       "error missing field `attempt_id`"},
      {"patch progress attempt null", R"({"type":"patch_install_progress","device_id":"d","attempt_id":null,"patch_id":"p","step":"searching","status":"running","message":"m"})",
       "error invalid type: null, expected a string"},
      {"patch progress percent 300", R"({"type":"patch_install_progress",)" + patch + R"(,"step":"searching","status":"running","message":"m","progress_percent":300})",
       "error invalid value: integer `300`, expected u8"},
      {"patch progress array of five", R"(["patch_install_progress","d","a","p","searching","pending"])",
       "error invalid length 5, expected struct variant AgentMessage::PatchInstallProgress with 8 elements"},
      {"patch result reboot flag null", R"({"type":"patch_install_result",)" + patch + R"(,"success":true,"outcome":"o","message":"m","reboot_required":null})",
       "error invalid type: null, expected a boolean"},
      {"patch result reboot flag null in an array", R"(["patch_install_result","d","a","p",true,"o","m",null])",
       "error invalid type: null, expected a boolean"},
      {"patch result without attempt", R"({"type":"patch_install_result","device_id":"d","patch_id":"p","success":true,"outcome":"o","message":"m"})",
       "error missing field `attempt_id`"},
      {"success as a string", R"({"type":"update_result","device_id":"d","build_id":"b","success":"true","message":"m"})",
       "error invalid type: string \"true\", expected a boolean"},
      {"success twice", R"({"type":"uninstall_ack","device_id":"d","success":true,"success":true,"message":"m"})",
       "error duplicate field `success`"},
      {"power action unknown", R"({"type":"power_action_result","device_id":"d","action":"nap","success":true,"message":"m"})",
       "error unknown variant `nap`, expected one of `lock`, `logoff`, `reboot`, `shutdown`, `sas`, `restart_service`"},
      {"power action success not a boolean", R"({"type":"power_action_result","device_id":"d","action":"lock","success":0,"message":"m"})",
       "error invalid type: integer `0`, expected a boolean"},
      {"wake on lan without mac and message", R"({"type":"wake_on_lan_result","device_id":"d","target_device_id":"t","success":true})",
       "error missing field `mac`"},
      {"install result without sha", R"({"type":"install_package_result","device_id":"d","job_id":"j","url":"u","success":true,"message":"m"})",
       "error missing field `sha256`"},
      {"user notification as the tag alone in an array", R"(["user_notification_result"])",
       "error invalid length 0, expected struct variant AgentMessage::UserNotificationResult with 5 elements"},
  });
}

}  // namespace
}  // namespace jorv::testing
