// The development server's relay frames: printed with the picture's length in place of the
// picture, and with --frames-dir the session's latest picture kept as a file inside that folder.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/agent_message.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/temp_dir.h"
#include "tools/dev_server/agent_inbox.h"
#include "tools/dev_server/enrolment.h"
#include "tools/dev_server/feature.h"

namespace jorv::dev_server {
// Declared by hand, so a change to the parameters must be repeated here or the test no longer
// links.
Feature frames_feature(Agents& agents);
}

namespace jorv {
namespace {

using namespace dev_server;

// Builds the text an agent would send for one picture, so the test goes through the real decoding
// in the inbox.
std::string frame_line(const std::string& session, const std::string& picture) {
  return encode_agent_message(agent_msg::RemoteDesktopFrame{"dev-1", session, 2, 1, "jpeg",
                                                            wire::base64_encode(picture), Envelope::now()});
}

TEST(DevServerFrames, LinesShowThePicturesLengthAndEachSessionKeepsItsLatestPicture) {
  testing::TempDir dir;
  const std::string frames = dir.file("frames");
  Agents agents;
  Feature feature = frames_feature(agents);
  const std::vector<std::string_view> args{"--frames-dir", frames};
  // Parsing runs the option's setter, which gives the feature its folder, so it comes before the
  // first message. An empty result means that no problem was found.
  ASSERT_EQ(parse_command_line(feature.options, args), std::nullopt);
  Enrolment enrolment;
  AgentInbox inbox(enrolment, {}, feature.recorders);

  std::ostringstream printed;
  // std::cout writes into `printed` only during the three calls. It must get its own buffer back
  // before `printed` goes out of scope.
  auto* old = std::cout.rdbuf(printed.rdbuf());
  inbox.receive("agent 1", frame_line("s1", "first picture"), [](std::string) {});
  inbox.receive("agent 1", frame_line("s1", "second picture"), [](std::string) {});
  inbox.receive("agent 1", frame_line("../../escape", "elsewhere?"), [](std::string) {});
  std::cout.rdbuf(old);

  const std::string text = printed.str();
  // Base64 turns every 3 bytes, or part of 3, into 4 characters: the 13 bytes of "first picture"
  // make 5 groups, hence 20.
  EXPECT_NE(text.find(R"("data_base64":"<20 characters>")"), std::string::npos) << text;  // "first picture"
  EXPECT_EQ(text.find(wire::base64_encode(std::string("second picture"))), std::string::npos);

  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Both s1 frames go to the same file name, and the later one replaces the earlier instead of
  // being appended.
  EXPECT_EQ(read(std::filesystem::path(frames) / "s1.jpg"), "second picture");
  // Every file stays inside the folder, whatever the session id says.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(frames)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // In "../../escape" the leading dot and both slashes become underscores, which gives
  // "_._.._escape" and leaves no path separator in the name.
  EXPECT_EQ(names, (std::vector<std::string>{"_._.._escape.jpg", "s1.jpg"}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("escape.jpg")));
}

}  // namespace
}  // namespace jorv
