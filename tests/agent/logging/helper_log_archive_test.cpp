/*
 * Checks how an oversized helper log is archived: its content goes into a zstd file in the same
 * folder and the log is left empty. The tests write real files into a temporary folder, call
 * archive_log_file and then look at what the folder holds. A call can fail, succeed with false
 * when there was nothing to do, or succeed with true when it archived, so both the Result and the
 * value inside it are checked.
 */
#include "agent/logging/helper_log_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than as a failure.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Deterministic, mildly compressible content of the given size.
std::string log_content(std::size_t size) {
  std::string s;
  s.reserve(size);
  // The last line usually overshoots and is cut by the resize, so that sizes of exactly the
  // threshold and one byte more can be produced.
  for (std::size_t i = 0; s.size() < size; ++i) s += "2025-03-01T10:15:00.123401Z  INFO line " + std::to_string(i) + "\n";
  s.resize(size);
  return s;
}

// Directory order is unspecified, so callers rely on the number of archives, or on the first one
// only when there is just one.
std::vector<std::string> archives_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".zst") out.push_back(e.path().string());
  }
  return out;
}

// The limit is exclusive: a log of exactly the threshold stays, and one more byte gets it
// archived.
TEST(HelperLogArchive, ArchivesOnlyAboveTheThreshold) {
  testing::TempDir dir;
  const std::string path = dir.file("jorv-helper.log");
  { std::ofstream(path, std::ios::binary) << log_content(kHelperLogArchiveThreshold); }
  // The stream above is a temporary that is closed at the end of its statement, so the file
  // already has its full size here.
  auto left = archive_log_file(path);
  ASSERT_TRUE(left) << left.error().full();
  EXPECT_FALSE(*left);
  EXPECT_EQ(fs::file_size(path), kHelperLogArchiveThreshold);
  EXPECT_TRUE(archives_in(dir.path()).empty());

  const std::string content = log_content(kHelperLogArchiveThreshold + 1);
  { std::ofstream(path, std::ios::binary) << content; }
  // This holds the file type, not an inode number; the comparison below shows only that the path
  // still names the same kind of file.
  const auto inode_before = fs::status(path).type();
  auto archived = archive_log_file(path);
  ASSERT_TRUE(archived) << archived.error().full();
  EXPECT_TRUE(*archived);
  EXPECT_EQ(fs::status(path).type(), inode_before);
  EXPECT_EQ(fs::file_size(path), 0u);

  const auto archives = archives_in(dir.path());
  ASSERT_EQ(archives.size(), 1u);
  // The name is the log's own name, a time to the second and a random (version 4) UUID, followed
  // by the extension.
  EXPECT_TRUE(std::regex_match(fs::path(archives[0]).filename().string(),
                               std::regex(R"(jorv-helper\.log\.\d{8}T\d{6}Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.zst)")))
      << archives[0];
  struct stat st {};
  ASSERT_EQ(::stat(archives[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string compressed = file_bytes(archives[0]);
  // The spare byte lets content that came back one byte too long decompress and then fail the
  // comparison.
  std::string restored(content.size() + 1, '\0');
  const std::size_t n = ZSTD_decompress(restored.data(), restored.size(), compressed.data(), compressed.size());
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  restored.resize(n);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both logs in full.
  EXPECT_TRUE(restored == content);
}

// A missing file, a symbolic link and a FIFO count as nothing to do, while a file with a second
// hard link is an error.
TEST(HelperLogArchive, LeavesMissingFilesAndLinksAlone) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing.log");
  auto r = archive_log_file(missing);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(missing));

  const std::string target = dir.file("target.log");
  // The target is above the threshold, so its size alone would not keep it from being archived
  // through the link.
  const std::string content = log_content(kHelperLogArchiveThreshold + 10);
  { std::ofstream(target, std::ios::binary) << content; }
  const std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto via_link = archive_log_file(link);
  ASSERT_TRUE(via_link);
  EXPECT_FALSE(*via_link);

  // A second name for the same file: refused, so neither name's content is truncated.
  const std::string hard = dir.file("hard.log");
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  EXPECT_FALSE(archive_log_file(hard));

  const std::string fifo = dir.file("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto via_fifo = archive_log_file(fifo);  // size 0: nothing to do, and no blocking open
  ASSERT_TRUE(via_fifo);
  EXPECT_FALSE(*via_fifo);

  // Checked after all the attempts: none of them shortened the target or left an archive behind.
  EXPECT_EQ(fs::file_size(target), content.size());
  EXPECT_TRUE(archives_in(dir.path()).empty());
}

// The fraction of a second is dropped from the name. A path without a file name, or with one that
// is not UTF-8, falls back to "jorv.log" in the same folder.
TEST(HelperLogArchive, ArchiveNamesAreUniqueAndFallBackForOddNames) {
  const wire::Timestamp t = wire::Timestamp::from_civil(2025, 3, 1, 10, 15, 0, 999);
  EXPECT_EQ(archive_path_for("/tmp/jorv-helper.log", t, "u"), "/tmp/jorv-helper.log.20250301T101500Z-u.zst");
  EXPECT_EQ(archive_path_for("/tmp/", t, "u"), "/tmp/jorv.log.20250301T101500Z-u.zst");
  EXPECT_EQ(archive_path_for("/tmp/\xff.log", t, "u"), "/tmp/jorv.log.20250301T101500Z-u.zst");
  EXPECT_EQ(archive_path_for("plain.log", t, "u"), "plain.log.20250301T101500Z-u.zst");

  testing::TempDir dir;
  const std::string path = dir.file("h.log");
  // Both rounds can fall within the same second, and then only the UUID keeps the second archive
  // apart from the first.
  for (int i = 0; i < 2; ++i) {
    { std::ofstream(path, std::ios::binary) << log_content(kHelperLogArchiveThreshold + 1); }
    auto r = archive_log_file(path);
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(archives_in(dir.path()).size(), 2u);
}

}  // namespace
}  // namespace jorv
