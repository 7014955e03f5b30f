// Verified downloads longer than the buffers they pass through: every byte lands in order whatever
// the framing, and a failing write or a wrong digest leaves nothing behind.

#include "agent/device/download.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "tests/agent/support/http_test_server.h"
#include "tests/agent/support/install_root.h"
#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;

// Several buffers' worth and an odd tail, with no repeating block, so a piece stored twice, out of
// order or cut short changes the file; long enough that the first parts are written back and
// dropped from the page cache while the rest still comes.
std::string long_body() {
  std::string b((std::size_t{19} << 20) + 777, '\0');
  uint64_t x = 0x2545f4914f6cdd1dull;
  for (char& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return b;
}

std::string chunked(std::string_view body, std::size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto piece = body.substr(at, chunk);
    out += fmt::format("{:x}\r\n", piece.size());
    out.append(piece);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct DownloadFixture {
  testing::TempDir dir;
  std::string destination = dir.file("jorv-agent.new");
  async::BlockingPool pool;

  Result<Unit> download(const std::string& url, const std::string& sha) {
    boost::asio::io_context io;
    device::DownloadRequest request{url, sha, destination, 0600, "update", "writing staged update"};
    return testing::run_io(io, device::download_verified(std::move(request), {}, pool.priority_executor()));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST(DownloadVerified, ABodyOfManyBuffersIsStoredIntactWhateverItsFraming) {
  const std::string body = long_body();
  const std::string sha = device::sha256_hex(body);
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"content-length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body},
      {"chunked", chunked(body, 300 * 1024 + 7)},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    HttpTestServer server({.handler = [&](auto&) { return HttpTestServer::Reply{c.reply}; }});
    auto got = f.download(server.base_url() + "/agent", sha);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_TRUE(testing::file_text(f.destination) == body) << "the stored bytes differ";
    struct stat st {};
    ASSERT_EQ(::stat(f.destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(f.files(), std::vector<std::string>{"jorv-agent.new"});
  }
}

TEST(DownloadVerified, AWrongDigestOrAFailedWriteStoresNothing) {
  const std::string body = long_body();
  HttpTestServer server({.handler = [&](auto&) {
    return HttpTestServer::Reply{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body};
  }});
  {
    DownloadFixture f;
    auto got = f.download(server.base_url() + "/agent", std::string(64, '0'));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().full(),
              "update sha256 mismatch: expected " + std::string(64, '0') + ", got " + device::sha256_hex(body));
    EXPECT_TRUE(f.files().empty());
  }
  {
    // A file-size limit below the body: the write fails part way, with EFBIG once SIGXFSZ is ignored.
    DownloadFixture f;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 5 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto got = f.download(server.base_url() + "/agent", device::sha256_hex(body));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().full().starts_with("writing staged update: File too large")) << got.error().full();
    EXPECT_TRUE(f.files().empty());
  }
}

// The body's buffers are hashed and written by pool jobs; a download cancelled while those jobs
// wait for a thread ends at once, leaves no file, and the jobs that run afterwards touch nothing
// the download freed (the sanitizer run catches that).
TEST(DownloadVerified, ACancelledDownloadLeavesNothingAndItsLateJobsRunSafely) {
  const std::string body = long_body();
  HttpTestServer server({.handler = [&](auto&) {
    return HttpTestServer::Reply{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size() + 1) + body,
                                 true};
  }});
  testing::TempDir dir;
  const std::string destination = dir.file("jorv-agent.new");
  boost::asio::io_context io;
  async::BlockingPool pool{async::BlockingPoolLimits{.max_threads = 1, .priority_reserve = 0}};
  // The pool's only thread is busy until the download has been cancelled.
  std::promise<void> release;
  boost::asio::post(pool.get_executor(), [held = release.get_future().share()] { held.wait(); });

  boost::asio::cancellation_signal cancel;
  bool ended = false;
  device::DownloadRequest request{server.base_url() + "/agent", device::sha256_hex(body), destination, 0600, "update",
                                  "writing staged update"};
  auto download = [](device::DownloadRequest r, async::BlockingPool::executor_type blocking) -> boost::asio::awaitable<void> {
    (void)co_await device::download_verified(std::move(r), {}, blocking);
  };
  boost::asio::co_spawn(io, download(std::move(request), pool.get_executor()),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // Until the first buffers wait for the pool, then a little longer so the receiving may park.
  for (int i = 0; i < 3000 && pool.counts().queued < 2; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_GE(pool.counts().queued, 2u) << "no buffer reached the pool";
  io.run_for(std::chrono::milliseconds(100));
  cancel.emit(boost::asio::cancellation_type::terminal);
  for (int i = 0; i < 3000 && !ended; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the private file was left behind";

  release.set_value();
  pool.join();
  io.restart();
  io.poll();  // the late jobs' reports
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Whether the file system under `dir` sets blocks aside without writing them.
bool reserves_space(const std::string& dir) {
  const std::string probe = dir + "/probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool reserved = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return reserved;
}

// The private file of a download whose length was announced has that much set aside on the disk
// before its first byte is written, and keeps only what was written: the stored file is the body.
TEST(DownloadVerified, TheAnnouncedLengthIsSetAsideBeforeTheFirstWrite) {
  const std::string body = long_body();
  HttpTestServer server({.handler = [&](auto&) {
    return HttpTestServer::Reply{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body};
  }});
  DownloadFixture f;
  if (!reserves_space(f.dir.path())) GTEST_SKIP() << "the temporary folder's file system sets no space aside";
  boost::asio::io_context io;
  async::BlockingPool pool{async::BlockingPoolLimits{.max_threads = 1, .priority_reserve = 0}};
  // The pool's only thread is busy until the private file has been looked at: nothing is written.
  std::promise<void> release;
  boost::asio::post(pool.get_executor(), [held = release.get_future().share()] { held.wait(); });
  std::optional<Result<Unit>> got;
  device::DownloadRequest request{server.base_url() + "/agent", device::sha256_hex(body), f.destination, 0600,
                                  "update", "writing staged update"};
  auto download = [](device::DownloadRequest r, async::BlockingPool::executor_type blocking,
                     std::optional<Result<Unit>>& got) -> boost::asio::awaitable<void> {
    got = co_await device::download_verified(std::move(r), {}, blocking);
  };
  boost::asio::co_spawn(io, download(std::move(request), pool.get_executor(), got), boost::asio::detached);
  for (int i = 0; i < 3000 && pool.counts().queued < 2; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_GE(pool.counts().queued, 2u) << "no buffer reached the pool";
  const auto names = f.files();
  ASSERT_EQ(names.size(), 1u);
  struct stat part {};
  ASSERT_EQ(::stat((fs::path(f.dir.path()) / names[0]).c_str(), &part), 0);
  EXPECT_EQ(part.st_size, 0) << "nothing written yet";
  EXPECT_GE(static_cast<uint64_t>(part.st_blocks) * 512, body.size()) << "the announced length set aside";

  release.set_value();
  for (int i = 0; i < 6000 && !got; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().full();
  EXPECT_TRUE(testing::file_text(f.destination) == body) << "the stored bytes differ";
  pool.join();
}

}  // namespace
}  // namespace jorv
