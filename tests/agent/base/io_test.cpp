/*
 * Drives the descriptor helpers (send_all, write_all, read_all, wait_ready) against real sockets,
 * pipes and a directory, so the errors come from the kernel. Two helpers hand out connected ends
 * as owning Fd values, and a test brings one end into the state it needs before the call: closed,
 * never read, or drained by a thread. Failures are checked by their exact text.
 */
#include "agent/base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace jorv {
namespace {

using namespace std::chrono_literals;

std::pair<Fd, Fd> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

std::pair<Fd, Fd> nonblocking_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// The test binary keeps SIGPIPE at its default: a write that raised it would end the test.
TEST(SendAll, APeerThatHasGoneIsAnErrorNotSigpipe) {
  auto [mine, peer] = socket_pair();
  // A stream socket whose other end is closed fails with EPIPE, 32 on Linux. With the peer still
  // open, the 1024 bytes would just be buffered.
  peer.reset();
  auto written = send_all(mine.get(), std::string(1024, 'x'), std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().timed_out);
  EXPECT_EQ(written.error().error.full(), "Broken pipe (os error 32)");
}

TEST(WriteAll, AReaderThatNeverReadsRunsIntoTheDeadline) {
  auto [reader, writer] = nonblocking_pipe();
  // 1 MiB exceeds a Linux pipe's usual 64 KiB, and the open but idle reader frees no room, so only
  // the deadline can end the call.
  auto written = write_all(writer.get(), std::string(1 << 20, 'x'), std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().timed_out);
  EXPECT_EQ(written.error().error.full(), "timed out");
}

// Without a deadline a full non-blocking pipe is waited on, and every byte arrives in order.
TEST(WriteAll, EveryByteArrivesThroughAFullPipe) {
  auto [reader, writer] = nonblocking_pipe();
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread drain([fd = reader.get(), &received] {
    char buf[4096];
    for (;;) {
      if (!wait_ready(fd, POLLIN, std::nullopt)) return;
      // A negative result is ignored and the loop waits again.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all(writer.get(), sent));
  // Only closing the writer lets read return 0 and the thread end; joining first would hang.
  writer.reset();
  drain.join();
  EXPECT_EQ(received, sent);
}

TEST(ReadAll, ReadsToTheEndAndReportsTheOsError) {
  auto [mine, peer] = socket_pair();
  const std::string text(10000, 'y');
  ASSERT_TRUE(write_all(peer.get(), text));
  peer.reset();
  auto read = read_all(mine.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, text);

  Fd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto refused = read_all(directory.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace jorv
