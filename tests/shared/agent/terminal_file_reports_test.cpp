/*
 * Checks the reading and writing back of terminal, script, file transfer and remote file system
 * reports. The tables go row by row through reread_agent_message, with the envelope clock fixed,
 * and the result string has to match exactly. Accepted rows show what is filled in, left out or
 * kept at the limits of the integer types, and refused rows show which error comes first. Script
 * reports stand apart from the rest, as they are written without an envelope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/agent_message.h"
#include "tests/shared/agent/agent_test_util.h"

namespace jorv::testing {
namespace {

// A row of a table, given as three strings in this order. The type is local to this file through
// the unnamed namespace, so the sibling tests can have their own type of the same name in one
// program.
struct Case {
  std::string name;
  std::string text;
  // Compared as plain text with its "ok " or "error " prefix, so defaults that the writer adds
  // have to be spelled out here.
  std::string expected;
};

// Closes the expected JSON of the reports that have an envelope. The script rows must not use it,
// since their output ends with their own last field.
const std::string kEnv = R"("envelope":{"ts":"2026-03-01T08:15:00Z"})";

void run_cases(const std::vector<Case>& cases) {
  // Without a fixed time here the envelope in the accepted rows could not be written down in
  // advance.
  FixedEnvelopeClock clock;
  // The check is not fatal, so one wrong row does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(reread_agent_message(c.text), c.expected) << c.name;
}

// Large integers must survive unchanged: 18446744073709551615 is the top u64 value, and it would
// lose digits if it passed through a double. The exit code is a signed 32-bit value, so
// -2147483648 is accepted. The data_base64 fields are not decoded on this path, which is why "%%%"
// and "-_ " come back as they were.
TEST(TerminalFileReports, ReadAndWrittenBack) {
  // Shared by the terminal, transfer and file system rows. Script reports are identified by
  // step_id alone, so they do not use it.
  const std::string ds = R"("device_id":"d","session_id":"s")";
  // What an absent field becomes depends on the field: exit_code and error are written as null,
  // transfer_id is dropped, data_base64 becomes an empty string, entries an empty list and
  // size_bytes 0. In the listing, ["c",false] therefore gains "size_bytes":0 but no
  // modified_unix_secs. The download end row uses the raw string delimiter j because its message
  // ends in a bracket followed by a quote, which would close a plain raw literal too early.
  run_cases({
      {"terminal output keeps any text", R"({"type":"terminal_output",)" + ds + R"(,"data_base64":"%%%"})",
       R"(ok {"type":"terminal_output",)" + ds + R"(,"data_base64":"%%%",)" + kEnv + "}"},
      {"terminal closed", R"({"type":"terminal_closed",)" + ds + R"(,"reason":"closed by operator"})",
       R"(ok {"type":"terminal_closed",)" + ds + R"(,"reason":"closed by operator",)" + kEnv + "}"},
      {"script output with any stream", R"({"type":"script_output","step_id":"s","stream":"other","chunk":"x","seq":4294967295})",
       R"(ok {"type":"script_output","step_id":"s","stream":"other","chunk":"x","seq":4294967295})"},
      {"script result without status and error", R"({"type":"script_result","step_id":"s","timed_out":true,"duration_ms":18446744073709551615})",
       R"(ok {"type":"script_result","step_id":"s","exit_code":null,"timed_out":true,"error":null,"duration_ms":18446744073709551615})"},
      {"script result with both", R"({"type":"script_result","step_id":"s","exit_code":-1,"timed_out":false,"error":"e","duration_ms":0})",
       R"(ok {"type":"script_result","step_id":"s","exit_code":-1,"timed_out":false,"error":"e","duration_ms":0})"},
      {"script result lowest exit code", R"({"type":"script_result","step_id":"s","exit_code":-2147483648,"timed_out":false,"duration_ms":0})",
       R"(ok {"type":"script_result","step_id":"s","exit_code":-2147483648,"timed_out":false,"error":null,"duration_ms":0})"},
      {"transfer without id", R"({"type":"file_transfer_result",)" + ds + R"(,"name":"f","success":true,"message":"Saved to /f"})",
       R"(ok {"type":"file_transfer_result",)" + ds + R"(,"name":"f","success":true,"message":"Saved to /f",)" + kEnv + "}"},
      {"transfer with null id", R"({"type":"file_transfer_result",)" + ds + R"(,"transfer_id":null,"name":"f","success":true,"message":"m"})",
       R"(ok {"type":"file_transfer_result",)" + ds + R"(,"name":"f","success":true,"message":"m",)" + kEnv + "}"},
      {"transfer with id", R"({"type":"file_transfer_result",)" + ds + R"(,"transfer_id":"t","name":"f","success":false,"message":"m"})",
       R"(ok {"type":"file_transfer_result",)" + ds + R"(,"transfer_id":"t","name":"f","success":false,"message":"m",)" + kEnv +
           "}"},
      {"download start at the top size", R"({"type":"file_download_start",)" + ds +
                                             R"(,"transfer_id":"t","remote_path":"/a/f","name":"f","total_bytes":18446744073709551615})",
       R"(ok {"type":"file_download_start",)" + ds +
           R"(,"transfer_id":"t","remote_path":"/a/f","name":"f","total_bytes":18446744073709551615,)" + kEnv + "}"},
      {"download chunk keeps any text", R"({"type":"file_download_chunk",)" + ds + R"(,"transfer_id":"t","seq":4294967295,"data_base64":"-_ "})",
       R"(ok {"type":"file_download_chunk",)" + ds + R"(,"transfer_id":"t","seq":4294967295,"data_base64":"-_ ",)" + kEnv + "}"},
      {"download end", R"({"type":"file_download_end",)" + ds + R"j(,"transfer_id":"t","success":true,"message":"OK (5 bytes)"})j",
       R"(ok {"type":"file_download_end",)" + ds + R"j(,"transfer_id":"t","success":true,"message":"OK (5 bytes)",)j" + kEnv + "}"},
      {"download result without data", R"({"type":"file_download_result",)" + ds + R"(,"remote_path":"/f","name":"f","success":false,"message":"m"})",
       R"(ok {"type":"file_download_result",)" + ds + R"(,"remote_path":"/f","name":"f","data_base64":"","success":false,"message":"m",)" +
           kEnv + "}"},
      {"roots", R"({"type":"remote_fs_roots_result",)" + ds + R"(,"roots":["/","/Users/a"]})",
       R"(ok {"type":"remote_fs_roots_result",)" + ds + R"(,"roots":["/","/Users/a"],)" + kEnv + "}"},
      {"no roots", R"({"type":"remote_fs_roots_result",)" + ds + R"(,"roots":[]})",
       R"(ok {"type":"remote_fs_roots_result",)" + ds + R"(,"roots":[],)" + kEnv + "}"},
      {"listing without entries", R"({"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","success":true,"message":"m"})",
       R"(ok {"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","entries":[],"success":true,"message":"m",)" + kEnv + "}"},
      {"listing with entries",
       R"({"type":"remote_fs_list_result",)" + ds +
           R"(,"path":"/","entries":[{"name":"a","is_dir":true,"modified_unix_secs":null},["b",false,7,9],["c",false]],"success":true,"message":"m"})",
       R"(ok {"type":"remote_fs_list_result",)" + ds +
           R"(,"path":"/","entries":[{"name":"a","is_dir":true,"size_bytes":0},)"
           R"({"name":"b","is_dir":false,"size_bytes":7,"modified_unix_secs":9},{"name":"c","is_dir":false,"size_bytes":0}],)"
           R"("success":true,"message":"m",)" + kEnv + "}"},
      {"mkdir", R"({"type":"remote_fs_mkdir_result",)" + ds + R"(,"path":"/n","success":true,"message":"Created /n"})",
       R"(ok {"type":"remote_fs_mkdir_result",)" + ds + R"(,"path":"/n","success":true,"message":"Created /n",)" + kEnv + "}"},
      {"clipboard array of three", R"(["remote_clipboard","d","s","t"])",
       R"(ok {"type":"remote_clipboard",)" + ds + R"(,"text":"t",)" + kEnv + "}"},
  });
}

// A field with a default may be absent but not null: data_base64, entries and size_bytes are
// filled in when left out, yet null is refused for each of them. When several required fields are
// missing, the earliest in written order is named, so an empty entry reports name and not is_dir.
// An exit code of 2147483648 is one above the i32 limit, and a duration of -5 does not fit u64.
TEST(TerminalFileReports, Refused) {
  // Supplies both ids in valid form, which leaves the fault under test as the one that is
  // reported.
  const std::string ds = R"("device_id":"d","session_id":"s")";
  // In a short array the reported length is the position of the first value that cannot be
  // defaulted, not the number of values given. ["file_transfer_result","d","s"] fills 0 and 1,
  // transfer_id at 2 may be absent, and name at 3 is required, so the error says 3. The download
  // result with five values passes over data_base64 at 5 and stops at success, which gives 6. An
  // entry with too many values gets a different message, which counts the five values given
  // against the four allowed.
  run_cases({
      {"terminal closed without reason", R"({"type":"terminal_closed",)" + ds + "}", "error missing field `reason`"},
      {"script result exit code too large", R"({"type":"script_result","step_id":"s","exit_code":2147483648,"timed_out":false,"duration_ms":0})",
       "error invalid value: integer `2147483648`, expected i32"},
      {"script result without step and flag", R"({"type":"script_result","duration_ms":0})", "error missing field `step_id`"},
      {"script result without flag and duration", R"({"type":"script_result","step_id":"s"})", "error missing field `timed_out`"},
      {"script result flag a string", R"({"type":"script_result","step_id":"s","timed_out":"no","duration_ms":0})",
       "error invalid type: string \"no\", expected a boolean"},
      {"script result array of four", R"(["script_result","s",null,false,null])",
       "error invalid length 4, expected struct variant AgentMessage::ScriptResult with 5 elements"},
      {"script result negative duration", R"({"type":"script_result","step_id":"s","timed_out":false,"duration_ms":-5})",
       "error invalid value: integer `-5`, expected u64"},
      {"script output without seq", R"({"type":"script_output","step_id":"s","stream":"stdout","chunk":"c"})",
       "error missing field `seq`"},
      {"transfer array of two", R"(["file_transfer_result","d","s"])",
       "error invalid length 3, expected struct variant AgentMessage::FileTransferResult with 7 elements"},
      {"download start without transfer id", R"({"type":"file_download_start",)" + ds + R"(,"remote_path":"/f","name":"f","total_bytes":1})",
       "error missing field `transfer_id`"},
      {"download chunk transfer id null", R"({"type":"file_download_chunk",)" + ds + R"(,"transfer_id":null,"seq":0,"data_base64":""})",
       "error invalid type: null, expected a string"},
      {"download chunk seq too large", R"({"type":"file_download_chunk",)" + ds + R"(,"transfer_id":"t","seq":4294967296,"data_base64":""})",
       "error invalid value: integer `4294967296`, expected u32"},
      {"download chunk seq negative", R"({"type":"file_download_chunk",)" + ds + R"(,"transfer_id":"t","seq":-1,"data_base64":""})",
       "error invalid value: integer `-1`, expected u32"},
      {"download end without transfer id", R"({"type":"file_download_end",)" + ds + R"(,"success":true,"message":"m"})",
       "error missing field `transfer_id`"},
      {"download result data null", R"({"type":"file_download_result",)" + ds + R"(,"remote_path":"/f","name":"f","data_base64":null,"success":true,"message":"m"})",
       "error invalid type: null, expected a string"},
      {"download result arrays cut short", R"(["file_download_result","d","s","t","/f","f"])",
       "error invalid length 6, expected struct variant AgentMessage::FileDownloadResult with 9 elements"},
      {"download result arrays of two", R"(["file_download_result","d","s"])",
       "error invalid length 3, expected struct variant AgentMessage::FileDownloadResult with 9 elements"},
      {"roots missing", R"({"type":"remote_fs_roots_result",)" + ds + "}", "error missing field `roots`"},
      {"roots null", R"({"type":"remote_fs_roots_result",)" + ds + R"(,"roots":null})", "error invalid type: null, expected a sequence"},
      {"entries null", R"({"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","entries":null,"success":true,"message":"m"})",
       "error invalid type: null, expected a sequence"},
      {"entry without name and flag", R"({"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","entries":[{}],"success":true,"message":"m"})",
       "error missing field `name`"},
      {"entry flag as 1", R"({"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","entries":[{"name":"a","is_dir":1}],"success":true,"message":"m"})",
       "error invalid type: integer `1`, expected a boolean"},
      {"entry of one value", R"({"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","entries":[["a"]],"success":true,"message":"m"})",
       "error invalid length 1, expected struct RemoteFsEntry with 4 elements"},
      {"entry of five values", R"({"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","entries":[["a",true,1,2,3]],"success":true,"message":"m"})",
       "error invalid length 5, expected 4 elements in sequence"},
      {"entry size null", R"({"type":"remote_fs_list_result",)" + ds + R"(,"path":"/","entries":[{"name":"a","is_dir":true,"size_bytes":null}],"success":true,"message":"m"})",
       "error invalid type: null, expected u64"},
      {"listing array of three", R"(["remote_fs_list_result","d","s","/"])",
       "error invalid length 4, expected struct variant AgentMessage::RemoteFsListResult with 7 elements"},
      {"mkdir without path", R"({"type":"remote_fs_mkdir_result",)" + ds + R"(,"success":true,"message":"m"})",
       "error missing field `path`"},
  });
}

}  // namespace
}  // namespace jorv::testing
