/*
 * Drives the terminal feature in process, with no server or socket. In one direction a typed
 * directive goes in and the text that reaches a connected agent is decoded and compared; in the
 * other an agent's output message goes through the recorder and the captured standard output is
 * compared. Both tests build the feature on an Agents set of their own, and only the first
 * connects an agent, because printing output needs none.
 */
#include <gtest/gtest.h>

#include "shared/agent/terminal_file_reports.h"
#include "shared/server_message.h"
#include "shared/wire/base64.h"
#include "tests/tools/sent_texts.h"
#include "tools/dev_server/feature.h"

namespace jorv::dev_server {
Feature terminal_feature(Agents& agents);

namespace {

using testing::SentTexts;

TEST(DevServerTerminal, TypeSendsTheTextAndANewlineAsTerminalInput) {
  Agents agents;
  std::vector<std::string> sent;
  agents.add(std::make_shared<SentTexts>(sent));
  Feature f = terminal_feature(agents);
  ASSERT_EQ(f.directives.size(), 1u);
  EXPECT_EQ(f.directives[0].name, ":type");
  // A session without any text is refused, and the single message counted below shows that this
  // call sent nothing.
  EXPECT_FALSE(f.directives[0].run("t1"));
  EXPECT_TRUE(f.directives[0].run("t1 echo  two words"));
  ASSERT_EQ(sent.size(), 1u);
  auto decoded = decode_server_message(sent[0]);
  ASSERT_TRUE(decoded);
  auto* input = std::get_if<server_msg::TerminalInput>(&*decoded);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->session_id, "t1");
  // Only the first blank separates the session from the text, so the double blank inside the text
  // survives. The newline is added by the directive.
  EXPECT_EQ(input->data_base64, wire::base64_encode(std::string_view("echo  two words\n")));
}

TEST(DevServerTerminal, TerminalOutputPrintsDecodedLinesWithControlBytesEscaped) {
  Agents agents;
  Feature f = terminal_feature(agents);
  ASSERT_EQ(f.recorders.size(), 1u);
  // The carriage returns vanish and each line gets the session's prefix. The escape byte is
  // printed as the four characters \x1b, so the agent's output cannot steer the terminal of
  // whoever runs the server.
  agent_msg::TerminalOutput output{"dev", "t1", wire::base64_encode(std::string_view("hi\r\n\x1b[36mthere\r\n")), {}};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(f.recorders[0].record(&output), Recorded::Printed);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "terminal t1 | hi\nterminal t1 | \\x1b[36mthere\n");
}

}  // namespace
}  // namespace jorv::dev_server
