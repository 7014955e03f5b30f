// A large file's download is read as its chunks go out: the first chunks reach the server while
// the rest of the file is still unread, and a file that changes size meanwhile never makes the
// server get more or fewer bytes than it was told without being told the download failed.

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/files/download.h"
#include "tests/agent/support/download_bench.h"
#include "tests/agent/support/stuck_file.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

using testing::DownloadBench;
using testing::DownloadSeen;
using testing::StuckFile;
using testing::TempDir;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  return bytes;
}

TEST(DownloadStream, FirstChunksGoOutWhileTheRestIsUnreadAndAReadErrorEndsTheDownload) {
  constexpr uint64_t kSize = 8 << 20;
  constexpr uint64_t kReadable = 1 << 20;
  DownloadBench bench;
  StuckFile file(kSize, kReadable);
  if (!file.reason_unavailable().empty()) GTEST_SKIP() << file.reason_unavailable();
  bench.start("t", file.path());

  // The readable megabyte arrives while the read after it hangs.
  const auto& early = bench.until("t", [](const DownloadSeen& s) { return s.bytes.size() >= 16 * 49'152; });
  EXPECT_EQ(early.total, kSize);
  EXPECT_TRUE(early.in_order);
  for (std::size_t i = 0; i < early.bytes.size(); ++i) ASSERT_EQ(early.bytes[i], StuckFile::byte_at(i)) << i;
  EXPECT_FALSE(early.end);

  // The file system goes away: the download ends as failed, with the read's error.
  const std::string path = file.path();
  file.end();
  const auto& got = bench.finished("t");
  ASSERT_TRUE(got.end);
  EXPECT_FALSE(got.end->success);
  EXPECT_EQ(got.end->message.rfind("reading " + path + ": ", 0), 0u) << got.end->message;
  EXPECT_LE(got.bytes.size(), kReadable);
  ASSERT_TRUE(got.result);
  EXPECT_FALSE(got.result->success);
  EXPECT_EQ(got.result->message, got.end->message);
  EXPECT_EQ(got.result->data_base64, "");
}

TEST(DownloadStream, AFileChangingSizeWhileSentGivesTheServerExactlyWhatTheStartSaidOrAFailedEnd) {
  constexpr std::size_t kSize = 20 << 20;
  const std::string original = pattern(kSize);
  const struct {
    const char* name;
    std::size_t new_size;  // after the start was seen
    bool success;
  } cases[] = {
      {"grows", kSize + (3 << 20), true},
      {"shrinks", 10 << 20, false},
      {"is emptied", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d.file("big.bin");
    std::ofstream(path, std::ios::binary) << original;
    // A queue of four messages: the download cannot run far ahead of what was received.
    DownloadBench bench(4);
    bench.start("t", path);
    const auto& started = bench.until("t", [](const DownloadSeen& s) { return s.started; });
    ASSERT_EQ(started.total, kSize);
    if (c.new_size > kSize) {
      std::ofstream(path, std::ios::binary | std::ios::app) << pattern(c.new_size - kSize);
    } else {
      std::filesystem::resize_file(path, c.new_size);
    }

    const auto& got = bench.finished("t");
    EXPECT_TRUE(got.in_order);
    ASSERT_TRUE(got.end);
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.end->success, c.success) << got.end->message;
    EXPECT_FALSE(got.result->success);
    if (c.success) {
      EXPECT_EQ(got.bytes.size(), kSize);
      EXPECT_TRUE(got.bytes == original);
      EXPECT_EQ(got.end->message, fmt::format("OK ({} bytes)", kSize));
      EXPECT_EQ(got.result->message, "file exceeds the 4 MiB legacy download cap; reload the web client");
    } else {
      EXPECT_LT(got.bytes.size(), kSize);
      EXPECT_TRUE(original.compare(0, got.bytes.size(), got.bytes) == 0) << "the chunks are the file's first bytes";
      EXPECT_EQ(got.end->message.rfind("reading " + path + ": file ended after ", 0), 0u) << got.end->message;
      EXPECT_EQ(got.result->message, got.end->message);
    }
  }
}

}  // namespace
}  // namespace jorv
