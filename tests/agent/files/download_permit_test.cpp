// Downloads wait for one another only while a payload is in memory: a request that fails its
// checks is answered while two downloads hold both permits, and a read stuck on a file system that
// never answers gives its permit back, so later downloads go on.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/files/download.h"
#include "agent/files/paths.h"
#include "tests/agent/support/download_bench.h"
#include "tests/agent/support/stuck_file.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
using testing::DownloadBench;
using testing::StuckFile;
using testing::TempDir;

TEST(DownloadPermits, RequestsFailingTheirChecksAnswerWhileTwoReadsHangHoldingBothPermits) {
  TempDir d;
  const std::string over = d.file("over.bin");
  {
    std::ofstream(over, std::ios::binary).put('x');
    std::filesystem::resize_file(over, files::kMaxDownloadBytes + 1);
  }
  std::filesystem::create_directory(d.file("folder"));
  DownloadBench bench;
  StuckFile stuck(1 << 20);
  if (!stuck.reason_unavailable().empty()) GTEST_SKIP() << stuck.reason_unavailable();
  bench.start("hung-1", stuck.path());
  bench.start("hung-2", stuck.path());

  const struct {
    std::string path;
    std::string message;
  } refused[] = {
      {"tmp/x", "path must be absolute: tmp/x"},
      {d.path() + "/../x", "path must not contain '..': " + d.path() + "/../x"},
      {d.file("missing"), "stat " + d.file("missing") + ": No such file or directory (os error 2)"},
      {d.file("folder"), d.file("folder") + " is a directory; request it as an archive to download it"},
      {over, "file is 50.0 MiB which exceeds the 50 MiB download limit"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    bench.start(c.path, c.path);
    const auto& got = bench.finished(c.path);
    EXPECT_TRUE(got.started);
    ASSERT_TRUE(got.end);
    EXPECT_FALSE(got.end->success);
    EXPECT_EQ(got.end->message, c.message);
  }
  // The two reads still hang: nothing of theirs was sent.
  EXPECT_FALSE(bench.seen["hung-1"].started);
  EXPECT_FALSE(bench.seen["hung-2"].started);

  // The file system goes away: both reads fail with its error and say which file.
  const std::string stuck_path = stuck.path();
  stuck.end();
  for (const char* id : {"hung-1", "hung-2"}) {
    const auto& got = bench.finished(id);
    ASSERT_TRUE(got.end);
    EXPECT_FALSE(got.end->success);
    EXPECT_EQ(got.end->message.rfind("reading " + stuck_path + ": ", 0), 0u) << got.end->message;
  }
}

TEST(DownloadPermits, AReadThatMakesNoProgressGivesItsPermitBackAndLaterDownloadsGoOn) {
  TempDir d;
  const std::string file = d.file("file.bin");
  std::ofstream(file, std::ios::binary) << std::string(100'000, 'z');
  DownloadBench bench;
  StuckFile stuck(1 << 20);
  if (!stuck.reason_unavailable().empty()) GTEST_SKIP() << stuck.reason_unavailable();
  const files::DownloadTimings quick{.stalled_load = 200ms};
  bench.start("hung-1", stuck.path(), quick);
  bench.start("hung-2", stuck.path(), quick);
  bench.start("later", file);

  const auto& later = bench.finished("later");
  ASSERT_TRUE(later.end);
  EXPECT_TRUE(later.end->success);
  EXPECT_EQ(later.total, 100'000u);
  EXPECT_EQ(later.chunks, 3u);
  // Both stuck reads were given up on while their system calls still waited.
  for (const char* id : {"hung-1", "hung-2"}) {
    const auto& got = bench.finished(id);
    ASSERT_TRUE(got.end);
    EXPECT_EQ(got.end->message, "reading " + stuck.path() + ": no progress for 0.2 s");
    EXPECT_EQ(got.total, 0u);
  }
}

}  // namespace
}  // namespace jorv
