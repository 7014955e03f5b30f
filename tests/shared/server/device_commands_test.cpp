/*
 * Checks how the messages that manage a device (package installs, scripts, generic commands,
 * updates, removal, power actions and wake requests) pass between JSON text and typed values.
 * Tables of input and expected text drive three of the tests: two hand them to shared helpers, for
 * round trips and for error texts, and one loops over its rows to compare diagnostic strings. The
 * remaining test inspects a decoded payload directly, since text alone does not show which numeric
 * kind was chosen.
 */
#include "shared/server/device_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/server_message.h"
#include "tests/shared/server/server_test_support.h"

namespace jorv::testing {
namespace {

TEST(DeviceCommands, RoundTripWithDefaultsWritten) {
  // Defaults left out of the input are filled in on writing, so a missing args becomes [].
  // Declared fields come out in a fixed order whatever the input order, and unknown ones such as
  // port are dropped. An attempt_id of null counts as absent and is not written. The free-form
  // payload follows other rules: its keys come out sorted, nested ones too, a repeated key keeps
  // the last value ({"a":1,"a":2} gives {"a":2}), and 1e2 returns as 100.0.
  const TextCase cases[] = {
      {R"({"type":"install_package","job_id":"j1","url":"https://x/p.pkg","sha256":"AB"})",
       R"({"type":"install_package","job_id":"j1","url":"https://x/p.pkg","sha256":"AB","args":[]})"},
      {R"({"type":"install_package","job_id":"j1","url":"u","sha256":"s","args":["-q","--now"]})",
       R"({"type":"install_package","job_id":"j1","url":"u","sha256":"s","args":["-q","--now"]})"},
      {R"({"type":"run_script","step_id":"st","interpreter":"zsh","script":"echo hi","timeout_secs":0})",
       R"({"type":"run_script","step_id":"st","interpreter":"zsh","script":"echo hi","timeout_secs":0,"run_as_user":false,"detached":false})"},
      {R"({"type":"run_script","step_id":"st","interpreter":"zsh","script":"s","timeout_secs":4294967295,"detached":true,"run_as_user":true})",
       R"({"type":"run_script","step_id":"st","interpreter":"zsh","script":"s","timeout_secs":4294967295,"run_as_user":true,"detached":true})"},
      {R"({"type":"command","id":"c1","kind":"mouse_jiggler","payload":null})",
       R"({"type":"command","id":"c1","kind":"mouse_jiggler","payload":null})"},
      {R"({"type":"command","id":"c1","kind":"k","payload":{"b":1,"a":{"y":true,"x":null}}})",
       R"({"type":"command","id":"c1","kind":"k","payload":{"a":{"x":null,"y":true},"b":1}})"},
      {R"({"type":"command","id":"c1","kind":"k","payload":{"a":1,"a":2}})",
       R"({"type":"command","id":"c1","kind":"k","payload":{"a":2}})"},
      {R"({"type":"command","id":"c1","kind":"k","payload":[3, -3, 3.5, 1e2, "t"]})",
       R"({"type":"command","id":"c1","kind":"k","payload":[3,-3,3.5,100.0,"t"]})"},
      {R"({"type":"update","url":"u","build_id":"b","sha256":"s"})",
       R"({"type":"update","url":"u","build_id":"b","sha256":"s"})"},
      {R"({"type":"update","attempt_id":null,"url":"u","build_id":"b","sha256":"s"})",
       R"({"type":"update","url":"u","build_id":"b","sha256":"s"})"},
      {R"({"type":"update","sha256":"s","build_id":"b","url":"u","attempt_id":"a1"})",
       R"({"type":"update","attempt_id":"a1","url":"u","build_id":"b","sha256":"s"})"},
      {R"({"type":"uninstall","reason":"retired"})", R"({"type":"uninstall","reason":"retired"})"},
      {R"({"type":"power_action","action":"restart_service"})", R"({"type":"power_action","action":"restart_service"})"},
      {R"({"type":"wake_on_lan","target_device_id":"d2","mac":"aa:bb","port":9})",
       R"({"type":"wake_on_lan","target_device_id":"d2","mac":"aa:bb"})"},
      // The positional form: the defaulted fields may be left off the end.
      {R"(["install_package","j","u","s"])", R"({"type":"install_package","job_id":"j","url":"u","sha256":"s","args":[]})"},
      {R"(["run_script","st","sh","s",5])",
       R"({"type":"run_script","step_id":"st","interpreter":"sh","script":"s","timeout_secs":5,"run_as_user":false,"detached":false})"},
      {R"(["update",null,"u","b","s"])", R"({"type":"update","url":"u","build_id":"b","sha256":"s"})"},
  };
  expect_round_trips(cases);
}

TEST(DeviceCommands, Errors) {
  // A default replaces only an absent field, so null for args or run_as_user is an error. A
  // repeated field is reported ahead of a missing one, as the install_package row that also lacks
  // sha256 shows. Whole numbers outside u32 give "invalid value", while 30.0 and "30" have the
  // wrong type. In positional errors the length is the index, after the tag, of the first field
  // that cannot be filled: ["update"] gives 1 because attempt_id at 0 may be absent and url at 1
  // may not.
  const TextCase cases[] = {
      {R"({"type":"install_package","job_id":"j","url":"u","sha256":"s","args":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"install_package","job_id":"j","url":"u","sha256":"s","args":["-q",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"install_package","job_id":"j","url":"u","args":[],"args":[]})", "duplicate field `args`"},
      {R"({"type":"run_script","step_id":"st","interpreter":"sh","script":"s","timeout_secs":1,"run_as_user":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"run_script","step_id":"st","interpreter":"sh","script":"s","timeout_secs":1,"detached":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"run_script","step_id":"st","interpreter":"sh","script":"s","timeout_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"run_script","step_id":"st","interpreter":"sh","script":"s","timeout_secs":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"run_script","step_id":"st","interpreter":"sh","script":"s","timeout_secs":30.0})",
       "invalid type: floating point `30.0`, expected u32"},
      {R"({"type":"run_script","step_id":"st","interpreter":"sh","script":"s","timeout_secs":"30"})",
       "invalid type: string \"30\", expected u32"},
      {R"({"type":"run_script","interpreter":"sh"})", "missing field `step_id`"},
      {R"({"type":"command","id":"c1","kind":"k"})", "missing field `payload`"},
      {R"({"type":"update","attempt_id":"a","attempt_id":"b","url":"u","build_id":"b","sha256":"s"})",
       "duplicate field `attempt_id`"},
      {R"({"type":"uninstall","reason":"a","reason":"b"})", "duplicate field `reason`"},
      {R"({"type":"power_action","action":"hibernate"})",
       "unknown variant `hibernate`, expected one of `lock`, `logoff`, `reboot`, `shutdown`, `sas`, `restart_service`"},
      {R"({"type":"power_action","action":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type":"power_action","action":null})", "invalid type: null, expected string or map"},
      {R"({"type":"wake_on_lan","mac":"aa:bb"})", "missing field `target_device_id`"},
      {R"(["update"])", "invalid length 1, expected struct variant ServerMessage::Update with 4 elements"},
      {R"(["run_script","st","sh","s"])",
       "invalid length 3, expected struct variant ServerMessage::RunScript with 6 elements"},
      {R"(["power_action"])", "invalid length 0, expected struct variant ServerMessage::PowerAction with 1 element"},
  };
  expect_decode_errors(cases);
}

TEST(DeviceCommands, PayloadKeepsIntegerKinds) {
  // The sign and form of a literal choose the kind: 3 is U64, -3 is I64 and 3.5 is F64. -0 becomes
  // F64, since an integer has no negative zero and would lose the sign.
  const auto msg = decode_or_throw(R"({"type":"command","id":"c","kind":"k","payload":[3,-3,3.5,-0]})");
  const auto& items = std::get<server_msg::Command>(msg).payload.value.as_array();
  // A fatal assertion, because the lines below index up to 3 and would read past the end of a
  // shorter array.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind(), wire::Value::Kind::U64);
  EXPECT_EQ(items[1].kind(), wire::Value::Kind::I64);
  EXPECT_EQ(items[2].kind(), wire::Value::Kind::F64);
  EXPECT_EQ(items[3].kind(), wire::Value::Kind::F64);
}

TEST(DeviceCommands, DiagnosticForm) {
  // Diagnostic text shows what JSON leaves out or spells differently: an absent attempt_id appears
  // as None, restart_service by its variant name, and payload numbers wrapped as Number(...).
  // Payload keys are sorted here too.
  const TextCase cases[] = {
      {R"({"type":"command","id":"c1","kind":"k","payload":{"b":[1,-2,2.5,"s"],"a":{"x":null,"y":true}}})",
       R"(Command { id: "c1", kind: "k", payload: Object {"a": Object {"x": Null, "y": Bool(true)}, "b": Array [Number(1), Number(-2), Number(2.5), String("s")]} })"},
      {R"({"type":"power_action","action":"restart_service"})", "PowerAction { action: RestartService }"},
      {R"({"type":"update","url":"u","build_id":"b","sha256":"s"})",
       R"(Update { attempt_id: None, url: "u", build_id: "b", sha256: "s" })"},
      {R"({"type":"install_package","job_id":"j","url":"u","sha256":"s","args":["-q"]})",
       R"(InstallPackage { job_id: "j", url: "u", sha256: "s", args: ["-q"] })"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what ties a failure to its
    // row.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(server_message_debug_string(decode_or_throw(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace jorv::testing
