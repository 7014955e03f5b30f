// wire-check run as a child process over the server, input-event and desktop-helper types: one
// answer line per input line, in order, with the re-encoding, the diagnostic form or the error.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/agent/temp_dir.h"

namespace jorv {
namespace {

std::string run_wire_check(const std::string& args, const std::string& input) {
  testing::TempDir dir;
  const std::string in_path = dir.file("in.txt");
  const std::string out_path = dir.file("out.txt");
  // The temporary stream closes at the end of this statement, so the input is completely written
  // before the shell opens it.
  std::ofstream(in_path) << input;
  const std::string command = std::string(JORV_WIRE_CHECK_BINARY) + " " + args + " < " + in_path + " > " + out_path;
  // The status must be 0 even for input with bad lines: those are answered with an `error` line in
  // the output and do not fail the run.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(out_path);
  std::stringstream text;
  text << out.rdbuf();
  return text.str();
}

TEST(WireCheckServerTypes, AnswersEachLineOfEachType) {
  struct Case {
    std::string args;
    std::string input;
    std::string expected;
  };
  // The inputs differ from the expected text on purpose. Keys arrive out of order and come back
  // with the tag first, an unknown `x` is dropped, and a missing clipboard text becomes null.
  // Columns count characters from 1: `{"kind":"key"` is 13 long, so the input ends at column 13,
  // and the closing quote of `"permission"` is at column 20.
  const Case cases[] = {
      {"server",
       "{\"heartbeat_interval_secs\":30,\"type\":\"config\"}\n{\"type\":\"config\"}\n",
       "ok {\"type\":\"config\",\"heartbeat_interval_secs\":30}\nerror missing field `heartbeat_interval_secs`\n"},
      {"--debug server", "{\"type\":\"terminal_input\",\"session_id\":\"t\",\"data_base64\":\"eA==\"}\n",
       "ok TerminalInput { session_id: \"t\", data_base64: <redacted> }\n"},
      {"input-event", "{\"x\":1,\"y\":2,\"kind\":\"pointer_move\"}\n{\"kind\":\"key\"\n",
       "ok {\"kind\":\"pointer_move\",\"x\":1,\"y\":2}\nerror EOF while parsing an object at line 1 column 13\n"},
      {"--debug input-event", "{\"kind\":\"input_text\",\"text\":\"pw\"}\n", "ok InputText { text: <redacted> }\n"},
      {"helper-request", "{\"type\":\"query_permissions\",\"x\":1}\n", "ok {\"type\":\"query_permissions\"}\n"},
      {"helper-response", "{\"type\":\"clipboard\"}\n{\"type\":\"permission\"}\n",
       "ok {\"type\":\"clipboard\",\"text\":null}\nerror unknown variant `permission`, expected one of `ack`, `displays`, "
       "`clipboard`, `permissions`, `error` at line 1 column 20\n"},
      {"--debug helper-response", "{\"type\":\"ack\"}\n", "ok Ack\n"},
  };
  // Comparing the whole output also checks the number and order of the answer lines.
  for (const auto& c : cases) EXPECT_EQ(run_wire_check(c.args, c.input), c.expected) << c.args;
}

}  // namespace
}  // namespace jorv
