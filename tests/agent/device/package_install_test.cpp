// Package deployment: the stored name, and the download against a loopback server.

#include "agent/device/package_install.h"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "tests/agent/support/http_test_server.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// Query and fragment are dropped before the last segment is taken. Percent escapes are not
// decoded: the % turns into an underscore and its digits stay, so %20 gives _20. Replacement goes
// by character, not byte: é, the space and the check mark give three underscores. An empty segment
// or ".." falls back to package.bin.
TEST(PackageName, FromTheUrlsLastSegmentSanitised) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://h/dl/My%20Tool%201.2.pkg", "My_20Tool_201.2.pkg"},
      {"https://h/dl/tool.pkg?sig=abc#frag", "tool.pkg"},
      {"https://h/dl/", "package.bin"},
      {"https://h", "package.bin"},
      {"https://h/dl/..", "package.bin"},
      {"https://h/dl/%20 ", "_20"},
      {"https://h/dl/caf\xc3\xa9 \xe2\x9c\x93.pkg", "caf___.pkg"},
      {"not a url", "package.bin"},
      {"https://h/a b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(device::package_name(c.url), c.name) << c.url;
}

TEST(PackageName, TempPathIsARandomNameInTheTemporaryDirectory) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path());
  const fs::path a = device::package_temp_path("https://h/dl/My%20Tool%201.2.pkg");
  const fs::path b = device::package_temp_path("https://h/dl/My%20Tool%201.2.pkg");
  EXPECT_EQ(a.parent_path(), fs::path(tmp.path()));
  const std::string name = a.filename().string();
  // The lengths are 13 for the prefix, 36 for the random part, 1 for the dash and 19 for the name,
  // 69 in all. The random part keeps two deployments of one URL from sharing a file.
  ASSERT_EQ(name.size(), std::string("jorv-package-").size() + 36 + 1 + std::string("My_20Tool_201.2.pkg").size());
  EXPECT_TRUE(name.starts_with("jorv-package-"));
  EXPECT_TRUE(name.ends_with("-My_20Tool_201.2.pkg"));
  EXPECT_NE(a, b);
}

// Every row ends in an error, so the error text tells how far the deployment got. TMPDIR points to
// a directory of the test's own, which must be empty after each row, whether or not the hash
// matched.
TEST(DeployPackage, VerifiedDownloadsEndWithThePlatformErrorAndLeaveNothingBehind) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path());
  const std::string body = "xar! package bytes";
  testing::HttpTestServer server{{.handler = [&](const std::string& request) -> testing::HttpTestServer::Reply {
    if (!request.starts_with("GET /dl/")) return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    // The chunk size is written in hex, as chunked encoding requires: the 18 bytes of the body
    // give 12. No Content-Length is sent.
    return {fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.size(),
                        body)};
  }}};
  const std::string good = device::sha256_hex(body);
  // The expected hash may be given in upper case; the second row must get as far as the first.
  std::string upper_good = good;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper_good) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string url = server.base_url() + "/dl/My%20Tool%201.2.pkg";
  struct Case {
    std::string sha, url, error;
  } cases[] = {
      {good, url, "package deployment is only implemented for the Windows agent today"},
      {upper_good, url, "package deployment is only implemented for the Windows agent today"},
      {std::string(64, '0'), url, "package sha256 mismatch: expected " + std::string(64, '0') + ", got " + good},
      {good, server.base_url() + "/x", "package download returned an error status for " + server.base_url() +
                                           "/x: 404 Not Found"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    boost::asio::io_context io;
    async::BlockingPool pool;
    auto deployed = testing::run_io(
        io, device::deploy_package(c.url, c.sha, {"--flag"}, device::DownloadSettings{}, pool.priority_executor()));
    ASSERT_FALSE(deployed.has_value());
    EXPECT_EQ(deployed.error().full(), c.error);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.error;
    // The log line must appear exactly when the hash matched, so not after a mismatch or a 404.
    EXPECT_EQ(logs.contains("downloaded and verified package", "My_20Tool_201.2.pkg"), c.error.starts_with("package deployment"));
  }
}

TEST(DeployPackage, AnUnreachableServerIsASendFailure) {
  boost::asio::io_context io;
  async::BlockingPool pool;
  auto deployed =
      testing::run_io(io, device::deploy_package("http://127.0.0.1:1/p.pkg", "ab", {}, {}, pool.priority_executor()));
  ASSERT_FALSE(deployed.has_value());
  EXPECT_TRUE(deployed.error().full().starts_with("downloading package from http://127.0.0.1:1/p.pkg: "));
}

}  // namespace
}  // namespace jorv
