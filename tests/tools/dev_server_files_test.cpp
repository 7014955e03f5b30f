// The development server's --files folder: each file's SHA-256 printed at start, the files served
// under /files/, nothing outside the folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/device/download.h"
#include "agent/net/http_client.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

// The files are written before the server starts, because the digests are computed and printed at
// its start. "secret" lies beside the folder, not in it, so its 404 further down cannot be put
// down to a file that does not exist.
TEST(DevServerFiles, PrintsEachDigestAndServesOnlyTheFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("files/sub"));
  testing::put_file(dir.file("files/agent"), "new agent");
  testing::put_file(dir.file("files/sub/pkg.pkg"), "package");
  testing::put_file(dir.file("secret"), "outside");
  testing::DevServer server({"--plain", "--files", dir.file("files")});
  // The digest lines are read at indexes 1 and 2, after one line printed before them, so three
  // lines must be there before the output is looked at.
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
    // The body arrives through the callback, possibly in several pieces, so each piece is appended
    // and the whole is compared only after the request has finished.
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
      // An HTTP error status comes back from http_get as the error of the result, not as a reply,
      // so the 404 is read from reply.error().
      ASSERT_FALSE(reply.has_value()) << c.path;
      EXPECT_EQ(reply.error().status, c.status) << c.path;
    }
  }
}

// Reads the resident memory of a process from Linux's /proc, in KiB. A line such as "VmRSS:   5120
// kB" gives 5120: substr(6) cuts the label, and stol skips the blanks and stops at the unit. If
// the file cannot be opened or has no such line, the result is -1.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A 256 MiB file goes out a piece at a time as the client takes it: while a client that reads
// only the head holds its answer open, the server holds little of the file in memory and answers
// another request.
TEST(DevServerFiles, ALargeFileIsSentAsTheClientReadsNotReadWhole) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("files"));
  std::ofstream(dir.file("files/big")).close();
  // Growing the empty file fills it with zeros without the test having to write them. 256u << 20
  // is 268435456 bytes, the Content-Length expected below.
  std::filesystem::resize_file(dir.file("files/big"), 256u << 20);
  testing::put_file(dir.file("files/small"), "small");
  testing::DevServer server({"--plain", "--files", dir.file("files")});
  ASSERT_TRUE(server.wait_for_output([](const std::vector<std::string>& lines) { return lines.size() >= 3; }));
  // The baseline is taken after the digest lines are out, so memory used for hashing the big file
  // at start is not counted as growth.
  const long before = resident_kib(server.pid());

  // A bare socket is used here because the test has to stop reading after the head and leave the
  // rest of the answer unread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(server.port())));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /files/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // If the server stalls, recv fails after 60 seconds and the loop ends, so the test fails on the
  // missing head and does not hang.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char piece[4096];
  // The head may come in several reads, and the last of them may already hold some of the body.
  // That is why the failure message below cuts the text at the blank line.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    head.append(piece, static_cast<std::size_t>(n));
  }
  EXPECT_NE(head.find("Content-Length: 268435456"), std::string::npos) << head.substr(0, head.find("\r\n\r\n"));

  // The first connection is still open with most of its body unsent, so this request succeeds only
  // if the server can serve two clients at once.
  boost::asio::io_context io;
  std::string got;
  auto reply = testing::run_io(io, http_get(server.url() + "/files/small",
                                            [&](std::span<const char> part) -> Result<Unit> {
                                              got.append(part.data(), part.size());
                                              return Unit{};
                                            },
                                            1 << 20, HttpOptions{}));
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(got, "small");
  // Measured before the socket is closed, since closing it would let the server release whatever
  // it holds for that answer.
  const long during = resident_kib(server.pid());
  ::close(fd);
  // Both figures are in KiB, so the limit is 65536 KiB, or 64 MiB. Reading the file whole would
  // add about 262144 KiB, four times as much.
  EXPECT_LT(during - before, 64 * 1024) << "the server's memory grew by " << (during - before) / 1024 << " MiB";
}

}  // namespace
}  // namespace jorv
