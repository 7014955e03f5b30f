// wire-check run as a child process over the server, input-event and desktop-helper types: one
// answer line per input line, in order, with the re-encoding, the diagnostic form or the error.

#include <gtest/gtest.h>

#include <string>

#include "tests/agent/support/wire_check_run.h"

namespace jorv {
namespace {

using testing::wire_check_output;

// Runs a table of cases, each a command line, its input text and the whole output wanted for it,
// through one loop that compares the text byte for byte. Where a case has two input lines, the
// first is accepted and the second refused, so the order of the answers is pinned along with the
// wording of the error.
TEST(WireCheckServerTypes, AnswersEachLineOfEachType) {
  struct Case {
    std::string args;
    std::string input;
    std::string expected;
  };
  // Some accepted texts move or add members, so their answers show that the tag is written first
  // and unknown members are dropped. Columns count characters from 1: `{"kind":"key"` is 13 long,
  // and `{"type":"permission"` ends at 20, the closing quote of the refused name.
  const Case cases[] = {
      {"server",
       "{\"heartbeat_interval_secs\":30,\"type\":\"config\"}\n{\"type\":\"config\"}\n",
       "ok {\"type\":\"config\",\"heartbeat_interval_secs\":30}\nerror missing field `heartbeat_interval_secs`\n"},
      {"--debug server", "{\"type\":\"terminal_input\",\"session_id\":\"t\",\"data_base64\":\"eA==\"}\n",
       "ok TerminalInput { session_id: \"t\", data_base64: <redacted> }\n"},
      {"--debug server",
       "{\"type\":\"file_transfer_chunk\",\"session_id\":\"s\",\"transfer_id\":\"x\",\"seq\":2,\"data_base64\":\"eA==\"}\n",
       "ok FileTransferChunk { session_id: \"s\", transfer_id: \"x\", seq: 2, data_base64: <redacted> }\n"},
      {"input-event", "{\"x\":1,\"y\":2,\"kind\":\"pointer_move\"}\n{\"kind\":\"key\"\n",
       "ok {\"kind\":\"pointer_move\",\"x\":1,\"y\":2}\nerror EOF while parsing an object at line 1 column 13\n"},
      {"--debug input-event", "{\"kind\":\"input_text\",\"text\":\"pw\"}\n", "ok InputText { text: <redacted> }\n"},
      {"helper-request", "{\"type\":\"query_permissions\",\"x\":1}\n", "ok {\"type\":\"query_permissions\"}\n"},
      {"helper-response", "{\"type\":\"clipboard\"}\n{\"type\":\"permission\"}\n",
       "ok {\"type\":\"clipboard\",\"text\":null}\nerror unknown variant `permission`, expected one of `ack`, `displays`, "
       "`clipboard`, `permissions`, `error` at line 1 column 20\n"},
      {"--debug helper-response", "{\"type\":\"ack\"}\n", "ok Ack\n"},
  };
  // A mismatch doesn't stop the loop, and the printed arguments tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(wire_check_output(c.args, c.input), c.expected) << c.args;
}

}  // namespace
}  // namespace jorv
