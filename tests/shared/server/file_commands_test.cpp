/*
 * Checks the JSON forms of the messages that upload, download, list and create files within a
 * session. Each table row pairs an input with either the text it should be written back as or the
 * error it should give, and shared helpers run the tables. The last test decodes one message and
 * compares its diagnostic string, where quotes in a name have to be escaped.
 */
#include "shared/server/file_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/server_message.h"
#include "tests/shared/server/server_test_support.h"

namespace jorv::testing {
namespace {

TEST(FileCommands, RoundTripWithDefaultsWrittenAndAbsentDirectoriesLeftOut) {
  // 18446744073709551615 is the largest u64 and has to come back digit for digit, which a path
  // through double could not do. data_base64 is carried as plain text, so %%% passes although it
  // is not Base64. Absent values differ by field: remote_dest_dir is left out whether it was
  // missing or null, while operator_name is written as null and as_archive as false. The path
  // given to remote_files_close is not a field of that message and is dropped.
  const TextCase cases[] = {
      {R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a.txt","total_bytes":18446744073709551615})",
       R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a.txt","total_bytes":18446744073709551615})"},
      {R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a","total_bytes":0,"remote_dest_dir":"/tmp"})",
       R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a","total_bytes":0,"remote_dest_dir":"/tmp"})"},
      {R"({"type":"file_transfer_chunk","session_id":"s","transfer_id":"t","seq":4294967295,"data_base64":"%%%"})",
       R"({"type":"file_transfer_chunk","session_id":"s","transfer_id":"t","seq":4294967295,"data_base64":"%%%"})"},
      {R"({"type":"file_transfer_end","session_id":"s","transfer_id":"t","success":false,"message":"cancelled"})",
       R"({"type":"file_transfer_end","session_id":"s","transfer_id":"t","success":false,"message":"cancelled"})"},
      {R"({"type":"file_transfer_request","session_id":"s","name":"a","data_base64":"YQ==","remote_dest_dir":null})",
       R"({"type":"file_transfer_request","session_id":"s","name":"a","data_base64":"YQ=="})"},
      {R"({"type":"file_download_request","session_id":"s","remote_path":"/Users/a"})",
       R"({"type":"file_download_request","session_id":"s","remote_path":"/Users/a","as_archive":false})"},
      {R"({"type":"remote_files_request","session_id":"s"})",
       R"({"type":"remote_files_request","session_id":"s","operator_name":null})"},
      {R"({"type":"remote_fs_list","session_id":"s","path":"/"})", R"({"type":"remote_fs_list","session_id":"s","path":"/"})"},
      {R"({"type":"remote_fs_mkdir","session_id":"s","path":"/x"})", R"({"type":"remote_fs_mkdir","session_id":"s","path":"/x"})"},
      {R"({"type":"remote_files_close","session_id":"s","path":"/"})", R"({"type":"remote_files_close","session_id":"s"})"},
      {R"(["file_download_request","s","/a"])",
       R"({"type":"file_download_request","session_id":"s","remote_path":"/a","as_archive":false})"},
      {R"(["file_transfer_start","s","t","n",1])",
       R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"n","total_bytes":1})"},
  };
  expect_round_trips(cases);
}

TEST(FileCommands, Errors) {
  // One above the largest u64 is no longer held as an integer, so it gives a floating point type
  // error, while 4294967296 for the u32 seq is still an integer and gives "invalid value". A whole
  // float such as 1.0 is refused, and 1 is not taken as true. A null counts as an occurrence, so
  // remote_dest_dir given as null and then "/" is a duplicate. The chunk row lacks both session_id
  // and seq, and the first in declared order is named.
  const TextCase cases[] = {
      {R"({"type":"file_download_request","session_id":"s","remote_path":"/a","as_archive":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"file_transfer_end","session_id":"s","transfer_id":"t","success":1,"message":""})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"file_transfer_chunk","session_id":"s","transfer_id":"t","seq":4294967296,"data_base64":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"file_transfer_chunk","session_id":"s","transfer_id":"t","seq":-1,"data_base64":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a","total_bytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a","total_bytes":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a","total_bytes":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"type":"file_transfer_chunk","transfer_id":"t","data_base64":""})", "missing field `session_id`"},
      {R"({"type":"remote_fs_mkdir","session_id":"s"})", "missing field `path`"},
      {R"({"type":"file_transfer_request","session_id":"s","name":"a","data_base64":"","remote_dest_dir":null,"remote_dest_dir":"/"})",
       "duplicate field `remote_dest_dir`"},
      {R"({"type":"remote_files_request","session_id":"s","operator_name":null,"operator_name":null})",
       "duplicate field `operator_name`"},
      {R"(["file_transfer_chunk","s","t",1])",
       "invalid length 3, expected struct variant ServerMessage::FileTransferChunk with 4 elements"},
      {R"(["remote_files_close"])",
       "invalid length 0, expected struct variant ServerMessage::RemoteFilesClose with 1 element"},
  };
  expect_decode_errors(cases);
}

TEST(FileCommands, DiagnosticForm) {
  // The name passes through two layers of escaping: the JSON decodes to a "b" with bare quotes,
  // and the diagnostic string escapes them again. remote_dest_dir shows as None here, though JSON
  // leaves it out.
  EXPECT_EQ(server_message_debug_string(decode_or_throw(
                R"({"type":"file_transfer_start","session_id":"s","transfer_id":"t","name":"a \"b\"","total_bytes":5})")),
            R"(FileTransferStart { session_id: "s", transfer_id: "t", name: "a \"b\"", total_bytes: 5, remote_dest_dir: None })");
}

}  // namespace
}  // namespace jorv::testing
