// The development server's WebCodecs recorder: chunks printed without their payload, and each
// session's packets kept in a file a player reads.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shared/agent/media_reports.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/temp_dir.h"
#include "tools/dev_server/feature.h"

namespace jorv::dev_server {
Feature webcodecs_video_feature(Agents& agents);
namespace {

// Reads in binary so that the size is exact. A file that does not exist gives an empty string,
// which then fails the size check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DevServerVideo, ChunksArePrintedWithoutPayloadAndAppendedToTheSessionsFile) {
  testing::TempDir dir;
  Agents agents;
  Feature f = webcodecs_video_feature(agents);
  ASSERT_EQ(f.options.size(), 1U);
  // Setting the folder returns a problem or nothing, and must come before the first chunk so that
  // the packets are kept.
  ASSERT_FALSE(f.options[0].set(dir.path()));
  ASSERT_EQ(f.recorders.size(), 1U);
  struct Case {
    VideoCodec codec;
    std::string session;
    std::string file;
    std::size_t header;  // bytes before the first packet
    std::size_t per_frame;
  };
  // The H.264 and H.265 files are the packets one after another. VP9 goes into an IVF file, with
  // 32 bytes at its start and 12 before each frame. In the session id "../s 2" the dots, the slash
  // and the blank all become underscores.
  const Case cases[] = {
      {VideoCodec::H264Software, "s-1", "s-1.h264", 0, 0},
      {VideoCodec::H265Hardware, "../s 2", "___s_2.hevc", 0, 0},
      {VideoCodec::Vp9, "s-3", "s-3.ivf", 32, 12},
  };
  for (const auto& c : cases) {
    // Two chunks per session show that the second is appended to the first.
    for (const std::string payload : {"abc", "defgh"}) {
      std::vector<uint8_t> bytes(payload.begin(), payload.end());
      agent_msg::RemoteDesktopVideoChunk chunk{"dev-1", c.session, 64, 48, c.codec, true, {}, {}};
      wire::append_base64(chunk.data_base64, bytes);
      // Taken before the recorder replaces the payload with this number: 4 characters for "abc", 8
      // for "defgh".
      const std::size_t length = chunk.data_base64.size();
      // The recorder passes the message on, so the usual line is still printed, with the shortened
      // payload.
      EXPECT_EQ(f.recorders[0].record(&chunk), Recorded::PassOn);
      EXPECT_EQ(chunk.data_base64, "<" + std::to_string(length) + " characters of base64>");
    }
    const std::string written = read_file(dir.file(c.file));
    // The payloads are 3 and 5 bytes, so the VP9 file has 32 + 2 * 12 + 8 = 64 bytes and the
    // others 8.
    EXPECT_EQ(written.size(), c.header + 2 * c.per_frame + 8) << c.file;
    EXPECT_NE(written.find("abc"), std::string::npos) << c.file;
    EXPECT_NE(written.find("defgh"), std::string::npos) << c.file;
    if (c.header) {
      // "DKIF" is the signature at the start of an IVF file.
      EXPECT_EQ(written.substr(0, 4), "DKIF");
    }
  }
}

}  // namespace
}  // namespace jorv::dev_server
