// The development server's file feature: `:upload` as the agent receives it, and downloads saved
// with --download-dir, their data printed as its length.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/wire/base64.h"
#include "tests/agent/support/temp_dir.h"
#include "tools/dev_server/agent_inbox.h"
#include "tools/dev_server/enrolment.h"
#include "tests/tools/sent_texts.h"
#include "tools/dev_server/feature.h"

namespace jorv::dev_server {

// Declared outside the unnamed namespace below; inside it, this would name a different function
// local to this file and would not link to the feature.
Feature file_transfer_feature(Agents& agents);

namespace {

using testing::SentTexts;
using testing::TempDir;


// Standard output, line by line, while it lives.
class Captured {
 public:
  Captured() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~Captured() { std::cout.rdbuf(old_); }
  // Splits a copy of what has been captured so far, so it can be called while the capture goes on
  // and consumes nothing.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Has to stay declared before old_: members are built in declaration order, and the initialiser
  // of old_ already hands this buffer to std::cout.
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// A plain text search, not a JSON parser: it takes the first match of the quoted key and reads up
// to the next quote, comma or brace. For {"seq":2} it gives "2". Escaped quotes and nested values
// are not handled, so it suits only simple fields.
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  auto at = json.find(key);
  if (at == std::string::npos) return "<absent>";
  at += key.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

TEST(DevServerFiles, UploadSendsStartEveryChunkInOrderAndASuccessfulEnd) {
  TempDir d;
  std::string content(100'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the chunk size, so swapped or
  // repeated chunks would change the joined result.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::ofstream(d.file("local.bin"), std::ios::binary) << content;
  std::vector<std::string> sent;
  Agents agents;
  agents.add(std::make_shared<SentTexts>(sent));
  Feature f = file_transfer_feature(agents);
  Captured out;
  handle_typed_line(f.directives, agents, ":upload s1 " + d.file("local.bin") + " /Users/ann/Inbox");
  // 100'000 bytes split at 49'152 give two full chunks and one of 1'696; with the start and end
  // messages that makes five.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(field(sent[0], "type"), "file_transfer_start");
  EXPECT_EQ(field(sent[0], "session_id"), "s1");
  EXPECT_EQ(field(sent[0], "name"), "local.bin");
  EXPECT_EQ(field(sent[0], "total_bytes"), "100000");
  EXPECT_EQ(field(sent[0], "remote_dest_dir"), "/Users/ann/Inbox");
  const std::string id = field(sent[0], "transfer_id");
  EXPECT_EQ(id.size(), 36u);
  std::string joined;
  for (int seq = 0; seq < 3; ++seq) {
    const std::string& chunk = sent[1 + seq];
    EXPECT_EQ(field(chunk, "type"), "file_transfer_chunk");
    EXPECT_EQ(field(chunk, "transfer_id"), id);
    EXPECT_EQ(field(chunk, "seq"), std::to_string(seq));
    auto bytes = wire::base64_decode(field(chunk, "data_base64"));
    ASSERT_TRUE(bytes);
    // Only the upper limit is checked per chunk; the comparison of the joined bytes shows that
    // nothing was lost.
    EXPECT_LE(bytes->size(), 49'152u);
    joined.append(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(joined, content);
  EXPECT_EQ(field(sent[4], "type"), "file_transfer_end");
  EXPECT_EQ(field(sent[4], "success"), "true");

  // Without a folder the field is left out; a missing file is said, a misfit gets the usage.
  sent.clear();
  handle_typed_line(f.directives, agents, ":upload s1 " + d.file("local.bin"));
  EXPECT_EQ(field(sent.at(0), "remote_dest_dir"), "<absent>");
  sent.clear();
  handle_typed_line(f.directives, agents, ":upload s1 " + d.file("none"));
  handle_typed_line(f.directives, agents, ":upload s1");
  EXPECT_TRUE(sent.empty());
  auto lines = out.lines();
  // The failures are looked up by position, in the order they were typed after the two uploads
  // that worked.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "dev-server: cannot read " + d.file("none"));
  EXPECT_EQ(lines[3], "dev-server: usage: :upload SESSION FILE [REMOTE_DIR]");
}

TEST(DevServerFiles, DownloadsAreSavedUnderTheirLastNameWithSizeAndDigestAndDataPrintsAsItsLength) {
  TempDir d;
  Agents agents;
  Feature f = file_transfer_feature(agents);
  // Kept in a named variable because args holds only a view of it, which would dangle on a
  // temporary.
  const std::string dir = d.path();
  const std::string_view args[] = {"--download-dir", dir};
  // The folder has to be set before any message arrives, since the feature's recorders save into
  // it.
  ASSERT_FALSE(parse_command_line(f.options, args));
  Enrolment enrolment;
  AgentInbox inbox(enrolment, {}, f.recorders);
  const std::string envelope = R"("envelope":{"ts":"2024-05-01T10:00:00Z"})";
  // The name carries "../" to show that only its last part is used for the saved file. The end
  // message needs the longer raw-string delimiter because its text contains )" after "3 bytes",
  // which would close a plain raw string early.
  const std::string messages[] = {
      R"({"type":"file_download_start","device_id":"d","session_id":"s","transfer_id":"t1","remote_path":"/x/abc.txt","name":"../abc.txt","total_bytes":3,)" + envelope + "}",
      R"({"type":"file_download_chunk","device_id":"d","session_id":"s","transfer_id":"t1","seq":0,"data_base64":"YWJj",)" + envelope + "}",
      R"j({"type":"file_download_end","device_id":"d","session_id":"s","transfer_id":"t1","success":true,"message":"OK (3 bytes)",)j" + envelope + "}",
  };
  Captured out;
  for (const auto& m : messages) inbox.receive("agent 1", m, [](std::string) {});
  std::ifstream saved(d.file("abc.txt"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "abc");
  auto lines = out.lines();
  // Three messages and one saved notice; the notice is printed before the end message that
  // triggers it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("\"data_base64\":\"<4 base64 characters>\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "dev-server: saved " + d.file("abc.txt") +
                          " (3 bytes, sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad)");
}

}  // namespace
}  // namespace jorv::dev_server
