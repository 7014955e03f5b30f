// wire-check as a child process: its command line, and its line handling (one answer per input
// line, in order; the LF is not part of the text, a CR is; the last line needs no LF).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/support/wire_check_run.h"

namespace jorv {
namespace {

using testing::run_wire_check;
using testing::ToolRun;

// Starts wire-check once per command line or input text and checks its exit status and both output
// streams. The first test covers refused command lines; the others feed lines to accepted ones and
// compare the answers. This list is shared by two tests: the usage text must mention each name in
// it, and each name must work as a type with and without --debug.
constexpr const char* kTypes[] = {"server", "agent", "helper-request", "helper-response", "input-event", "redeem-response"};

// The refused command lines are: nothing, the flag with no type, an unknown type, a word too many,
// the flag twice, the flag in the wrong case, and a bare `--`. Each must leave standard output
// empty, so a caller reading answers never mistakes the usage text for one.
TEST(WireCheck, CommandLineNamesOneTypeOptionallyAfterDebug) {
  for (const char* args : {"", "--debug", "nosuch", "server extra", "--debug --debug server", "--Debug server", "-- server"}) {
    const ToolRun r = run_wire_check(args, "{}\n");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("usage: wire-check [--debug] <type>\n", 0), 0u) << args << ": " << r.err;
    for (const char* type : kTypes) EXPECT_NE(r.err.find(type), std::string::npos) << type;
  }
}

TEST(WireCheck, EveryTypeAnswersOneLinePerInputLine) {
  for (const char* type : kTypes) {
    // The prefix is a std::string so that adding the type joins text instead of adding two
    // pointers.
    for (const std::string prefix : {"", "--debug "}) {
      // Three lines: an object without a tag, a null, and an empty one ended by the last LF. That
      // LF doesn't open a fourth.
      const ToolRun r = run_wire_check(prefix + type, "{}\nnull\n\n");
      EXPECT_EQ(r.status, 0) << type;
      std::istringstream lines(r.out);
      std::vector<std::string> answers;
      for (std::string line; std::getline(lines, line);) answers.push_back(line);
      // Stops the test here on a wrong count, because answers[2] is read below.
      ASSERT_EQ(answers.size(), 3u) << type << ": " << r.out;
      for (const auto& a : answers) {
        // A type whose messages are not built yet says so for every line.
        if (a == "error unsupported type") continue;
        EXPECT_TRUE(a.rfind("error ", 0) == 0) << type << ": " << a;
      }
      if (answers[2] != "error unsupported type") {
        EXPECT_EQ(answers[2], "error EOF while parsing a value at line 1 column 0") << type;
      }
    }
  }
}

// The object split by a raw LF becomes two faulty texts: the first ends after 17 characters, the
// second is read as a bare string whose closing quote is character 25. In the line with a stray
// `x`, the object takes 46 characters and a space one, which puts the `x` at 48.
TEST(WireCheck, EachLineIsOneTextWithoutItsLineFeed) {
  const std::string ok = R"(ok {"type":"config","heartbeat_interval_secs":30})";
  const ToolRun r = run_wire_check("server",
                               "{\"type\":\"config\",\"heartbeat_interval_secs\":30}\r\n"  // CR: whitespace after the text
                               "\n"
                               "{\"type\":\"config\",\n"
                               "\"heartbeat_interval_secs\":30}\n"
                               "{\"type\":\"config\",\"heartbeat_interval_secs\":30} x\n"
                               "  {\"heartbeat_interval_secs\":30,\"type\":\"config\"}");  // no LF at the end
  if (r.out == "error unsupported type\n") GTEST_SKIP() << "server messages are not built yet";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ok + "\n" +
                       "error EOF while parsing a value at line 1 column 0\n"
                       "error EOF while parsing a value at line 1 column 17\n"
                       "error invalid type: string \"heartbeat_interval_secs\", expected internally tagged enum "
                       "ServerMessage at line 1 column 25\n"
                       "error trailing characters at line 1 column 48\n" +
                       ok + "\n");
}

// Each line carries its own number, so a lost, repeated or swapped answer changes the compared
// text.
TEST(WireCheck, ManyLinesComeBackInOrder) {
  std::string input, expected;
  for (int i = 0; i < 2000; ++i) {
    input += "{\"type\":\"config\",\"heartbeat_interval_secs\":" + std::to_string(i) + "}\n";
    expected += "ok {\"type\":\"config\",\"heartbeat_interval_secs\":" + std::to_string(i) + "}\n";
  }
  const ToolRun r = run_wire_check("server", input);
  if (r.out.rfind("error unsupported type", 0) == 0) GTEST_SKIP() << "server messages are not built yet";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace jorv
