// The development server's --files folder: each file's SHA-256 printed at start, the files served
// under /files/, nothing outside the folder.

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/device/download.h"
#include "agent/net/http_client.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

TEST(DevServerFiles, PrintsEachDigestAndServesOnlyTheFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("files/sub"));
  testing::put_file(dir.file("files/agent"), "new agent");
  testing::put_file(dir.file("files/sub/pkg.pkg"), "package");
  testing::put_file(dir.file("secret"), "outside");
  testing::DevServer server({"--plain", "--files", dir.file("files")});
  ASSERT_TRUE(server.wait_for_output([](const std::vector<std::string>& lines) { return lines.size() >= 3; }));
  const auto lines = server.output();
  EXPECT_EQ(lines[1], "serving /files/agent sha256 " + device::sha256_hex("new agent"));
  EXPECT_EQ(lines[2], "serving /files/sub/pkg.pkg sha256 " + device::sha256_hex("package"));

  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/files/agent", 200, "new agent"},
      {"/files/sub/pkg.pkg", 200, "package"},
      {"/files/../secret", 404, ""},
      {"/files/missing", 404, ""},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    std::string got;
    auto reply = testing::run_io(io, http_get(server.url() + c.path,
                                              [&](std::span<const char> piece) -> Result<Unit> {
                                                got.append(piece.data(), piece.size());
                                                return Unit{};
                                              },
                                              1 << 20, HttpOptions{}));
    if (c.status == 200) {
      ASSERT_TRUE(reply.has_value()) << c.path;
      EXPECT_EQ(got, c.body) << c.path;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.path;
      EXPECT_EQ(reply.error().status, c.status) << c.path;
    }
  }
}

}  // namespace
}  // namespace jorv
