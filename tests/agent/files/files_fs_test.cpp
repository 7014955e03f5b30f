// The file workers against real folders: uploads through links, downloads of sizes and kinds,
// folder archives read back, listings and folder creation, and the helper's tasks.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/async/bounded_queue.h"
#include "agent/files/browse.h"
#include "agent/files/download.h"
#include "agent/files/helper_tasks.h"
#include "agent/files/upload.h"
#include "agent/files/zip_archive.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::run_io;
using testing::TempDir;

// Runs the upload, download, archive, browse and helper code against real temporary folders, then
// checks both the returned value or error text and what is left on disk. Coroutine workers go
// through Workers, which drives them on an io_context and lends them a pool executor; the blocking
// functions are called directly. Finished archives are read back with libzip, so names, times,
// modes and contents are judged from the bytes. Error texts are part of what is tested, so
// rewording a message in a worker means changing the expected text here.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}
// Makes a file of the given size by extending it with ftruncate, so the 50 MiB cases need almost
// no disk. A failed ASSERT here returns from this helper only; the calling test carries on.
void sparse_file(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}
// Sorted because directory_iterator gives no fixed order. Dot names are included, which is what
// lets the upload tests notice a leftover ".jorv-upload-" file.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Changes the environment of the whole process until the end of the scope. The name is kept as a
// bare pointer, so it must outlive the object; the callers pass string literals.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, since the pointer from getenv may no longer be valid once the variable
    // is overwritten.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    // A variable that was unset is removed again rather than left as an empty string; the optional
    // keeps those two states apart.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Workers {
  asio::io_context io;
  async::BlockingPool pool;
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_io(io, std::move(task));
  }
  // The pool is joined before either member is destroyed, so its threads do not outlive the
  // io_context.
  ~Workers() { pool.join(); }
};

TEST(Upload, NamedUploadReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  TempDir dest, outside;
  write_file(outside.file("victim"), "keep");
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), dest.file("a.txt").c_str()), 0);
  Workers w;
  auto saved = w.run(write_named_upload(w.pool.get_executor(), dest.path(), "a.txt", wire::base64_encode("new")));
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(saved->string(), dest.file("a.txt"));
  EXPECT_EQ(read_file(outside.file("victim")), "keep");
  // lstat looks at the entry itself. With stat, a surviving link to the victim would also have
  // counted as a regular file.
  struct stat st {};
  ASSERT_EQ(::lstat(dest.file("a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(dest.file("a.txt")), "new");
  EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{"a.txt"});  // no temp file left
}

TEST(Upload, NamedUploadMakesParentsButNeverFollowsALinkedFolderInTheName) {
  TempDir dest, outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), dest.file("linked").c_str()), 0);
  Workers w;
  auto made = w.run(write_named_upload(w.pool.get_executor(), dest.path(), "new/deeper/f.txt", wire::base64_encode("x")));
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_EQ(read_file(dest.file("new/deeper/f.txt")), "x");

  auto refused = w.run(write_named_upload(w.pool.get_executor(), dest.path(), "linked/f.txt", wire::base64_encode("x")));
  ASSERT_FALSE(refused);
  // rfind with position 0 is a starts-with test: it returns 0 only if the message begins with this
  // text. The system's reason after the colon is left open. The path named is the linked parent,
  // not the file.
  EXPECT_EQ(refused.error().full().rfind("creating parent directories for " + dest.file("linked") + ": ", 0), 0u)
      << refused.error().full();
  EXPECT_TRUE(names_in(outside.path()).empty());
}

TEST(Upload, NamedUploadFailuresNameTheirCause) {
  TempDir dest;
  write_file(dest.file("file"), "");
  Workers w;
  // One row per refusal. "eA==" is valid base64 for "x", so those rows can fail only on the folder
  // or the name; "eA=" lacks a padding character and fails on the data. The Windows path would be
  // a legal file name on Linux, yet it is refused as not relative. "file" serves twice, as the
  // destination and as a parent inside the name.
  struct Case {
    std::string dir, name, data, expected_prefix;
  } cases[] = {
      {"relative", "a", "eA==", "path must be absolute: relative"},
      {dest.file("missing"), "a", "eA==", "stat destination dir " + dest.file("missing") + ": No such file or directory"},
      {dest.file("file"), "a", "eA==", "destination " + dest.file("file") + " is not a directory"},
      {dest.path(), "../a", "eA==", "upload name must not contain '..': ../a"},
      {dest.path(), "C:\\temp\\a.txt", "eA==", "upload name must be relative: C:\\temp\\a.txt"},
      {dest.path(), "a", "eA=", "decoding file transfer base64: "},
      {dest.path(), "file/a", "eA==", "creating parent directories for " + dest.file("file") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.name);
    auto r = w.run(write_named_upload(w.pool.get_executor(), c.dir, c.name, c.data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full().rfind(c.expected_prefix, 0), 0u) << r.error().full();
  }
  // Seven refused uploads must leave the folder as it was: no temp file, no half-made parent.
  EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{"file"});
}

TEST(Upload, WithoutFolderItGoesToTheDesktopUnderItsLastName) {
  TempDir home;
  EnvVar env("HOME", home.path());
  fs::create_directory(home.file("Desktop"));
  Workers w;
  // Only the last part of the name is used, so "../x" is saved as Desktop/x. A named upload
  // refuses the same ".." instead.
  auto saved = w.run(write_upload(w.pool.get_executor(), "../x", wire::base64_encode("hi")));
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(saved->string(), home.file("Desktop/x"));
  EXPECT_EQ(read_file(home.file("Desktop/x")), "hi");
}

TEST(ChunkedUpload, PlantedTempFileIsNeverOpenedAndTheUploadIsRefused) {
  TempDir dest;
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string temp = dest.file(".jorv-upload-" + id + ".part");
  TempDir outside;
  // The temp name follows from the upload id, so something can already stand at that path. This
  // link points to a file that does not exist; an open that creates without O_EXCL would make it
  // in the outside folder.
  ASSERT_EQ(::symlink(outside.file("target").c_str(), temp.c_str()), 0);
  Workers w;
  auto r = w.run(prepare_chunked_upload(w.pool.get_executor(), dest.path(), "f.txt", id, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "creating temp file " + temp + ": File exists (os error 17)");
  EXPECT_TRUE(names_in(outside.path()).empty());
}

TEST(ChunkedUpload, ChunksInOrderThenFinishMovesIntoPlaceAndDroppingRemovesTheTempFile) {
  TempDir dest;
  Workers w;
  const std::string id = "67e5504410b1426f9247bb680e5fe0c8";
  auto upload = w.run(prepare_chunked_upload(w.pool.get_executor(), dest.path(), "sub/f.bin", id, 5));
  ASSERT_TRUE(upload) << upload.error().full();
  // Preparing already creates "sub" and puts the temp file beside the final target, so finishing
  // is a move within one folder.
  EXPECT_EQ(names_in(dest.file("sub")), std::vector<std::string>{".jorv-upload-" + id + ".part"});
  // The first star unwraps the result, the second the handle that owns the upload. The reference
  // must not be used after the handle is moved into finish_chunked_upload.
  auto& u = **upload;
  EXPECT_TRUE(w.run(write_upload_chunk(w.pool.get_executor(), u, 0, wire::base64_encode("abc"))));
  // Sequence 0 was accepted above, so 1 is now due and a repeat is refused.
  auto wrong = w.run(write_upload_chunk(w.pool.get_executor(), u, 0, wire::base64_encode("de")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "expected chunk sequence 1 but got 0");
  // Three bytes are already written and "def" would make six, over the declared five.
  auto over = w.run(write_upload_chunk(w.pool.get_executor(), u, 1, wire::base64_encode("def")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "chunk exceeds declared file size");
  // 65,540 characters decode to 49,155 bytes, which would also overrun the declared five. The cap
  // message shows that the cap is checked before the declared size.
  auto long_text = w.run(write_upload_chunk(w.pool.get_executor(), u, 1, std::string(65'540, 'A')));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().full(), "file chunk exceeds the configured chunk cap");
  // The refused chunks moved neither the sequence nor the byte count: 1 is still the next number,
  // and 3 + 2 reaches the declared 5.
  ASSERT_TRUE(w.run(write_upload_chunk(w.pool.get_executor(), u, 1, wire::base64_encode("de"))));
  auto saved = w.run(finish_chunked_upload(w.pool.get_executor(), std::move(*upload), true));
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(read_file(dest.file("sub/f.bin")), "abcde");
  EXPECT_EQ(names_in(dest.file("sub")), std::vector<std::string>{"f.bin"});

  auto dropped = w.run(prepare_chunked_upload(w.pool.get_executor(), dest.path(), "g.bin", id, 5));
  ASSERT_TRUE(dropped);
  // Destroying an unfinished upload is what removes its temp file; no separate cancel call is
  // made.
  dropped->reset();
  EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{"sub"});
}

TEST(Download, PayloadLimitsAndKinds) {
  TempDir d;
  sparse_file(d.file("fifty"), 52'428'800);
  // One byte past 50 * 1,048,576 = 52,428,800. The limit itself is allowed, and the error still
  // says 50.0 MiB because the size is rounded to one decimal.
  sparse_file(d.file("over"), 52'428'801);
  write_file(d.file("three"), "abc");
  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so a
  // worker that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0644), 0);
  fs::create_directory(d.file("dir"));
  // The archive row has a trailing slash and must still be named after "dir". Its 22 bytes are the
  // end record alone, which is all an empty zip holds.
  struct Case {
    std::string path;
    bool as_archive;
    std::string expected;  // "ok NAME SIZE" or the error
  } cases[] = {
      {d.file("fifty"), false, "ok fifty 52428800"},
      {d.file("three"), false, "ok three 3"},
      {d.file("over"), false, "file is 50.0 MiB which exceeds the 50 MiB download limit"},
      {d.file("fifo"), false, d.file("fifo") + " is not a regular file"},
      {"/dev/zero", false, "/dev/zero is not a regular file"},
      {d.file("dir"), false, d.file("dir") + " is a directory; request it as an archive to download it"},
      {d.file("dir") + "/", true, "ok dir.zip 22"},
      {d.file("missing"), false, "stat " + d.file("missing") + ": No such file or directory (os error 2)"},
      {"tmp/x", false, "path must be absolute: tmp/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_download_payload_blocking(c.path, c.as_archive);
    EXPECT_EQ(r ? "ok " + r->name + " " + std::to_string(r->bytes.size()) : r.error().full(), c.expected);
  }
  auto three = read_download_payload_blocking(d.file("three"), false);
  ASSERT_TRUE(three) << three.error().full();
  EXPECT_EQ(std::string(three->bytes.begin(), three->bytes.end()), "abc");
  // A regular file whose size says 0 is read to its end, byte for byte: the size is only a hint.
  auto proc = read_download_payload_blocking("/proc/self/status", false);
  ASSERT_TRUE(proc) << proc.error().full();
  EXPECT_GT(proc->bytes.size(), 0u);
  // Unlike the status file, the command line does not change between two reads, so it can be
  // compared byte for byte, including the NUL bytes between arguments.
  auto cmdline = read_download_payload_blocking("/proc/self/cmdline", false);
  ASSERT_TRUE(cmdline) << cmdline.error().full();
  std::ifstream direct("/proc/self/cmdline", std::ios::binary);
  EXPECT_EQ(std::string(cmdline->bytes.begin(), cmdline->bytes.end()),
            std::string(std::istreambuf_iterator<char>(direct), {}));
}

struct ZipEntry {
  std::string data;
  uint32_t attributes = 0;
  time_t mtime = 0;
  uint16_t method = 0;
};

// Entries come back keyed by name, so the map's order is alphabetical and not the order stored in
// the archive.
std::map<std::string, ZipEntry> read_archive(const std::vector<uint8_t>& bytes) {
  std::map<std::string, ZipEntry> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip does not take ownership of the buffer, so the caller's bytes must stay
  // alive until zip_close. Once opened, the archive owns the source and frees it on closing.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    ZipEntry e;
    uint8_t opsys = 0;
    zip_file_get_external_attributes(archive, i, 0, &opsys, &e.attributes);
    e.mtime = st.mtime;
    e.method = st.comp_method;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    e.data.resize(st.size);
    // Folder entries have size 0 and nothing to read.
    if (st.size) zip_fread(file, e.data.data(), st.size);
    zip_fclose(file);
    out[st.name] = e;
  }
  zip_close(archive);
  return out;
}

TEST(ZipDirectory, HoldsFilesAndFoldersDepthFirstWithFixedTimesAndModesAndSkipsLinksAndSpecials) {
  TempDir d;
  fs::create_directories(d.file("empty"));
  fs::create_directories(d.file("sub/inner"));
  write_file(d.file(".hidden"), "secret-ish");
  write_file(d.file("sub/inner/deep.txt"), std::string(10000, 'z'));
  ::chmod(d.file(".hidden").c_str(), 0600);
  ASSERT_EQ(::symlink("/etc/passwd", d.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0644), 0);
  auto bytes = zip_directory(d.path());
  ASSERT_TRUE(bytes) << bytes.error().full();
  auto entries = read_archive(*bytes);
  std::vector<std::string> names;
  for (auto& [name, e] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "empty/", "sub/", "sub/inner/", "sub/inner/deep.txt"}));
  // Midnight on 1 January 1980, the earliest time a zip's DOS field can hold: tm_year counts from
  // 1900 and the month stays 0. That field has no time zone and libzip reads it as local time,
  // hence mktime, with -1 letting it work out daylight saving.
  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  const time_t dos_epoch = std::mktime(&epoch);
  for (auto& [name, e] : entries) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e.mtime, dos_epoch);
    const bool dir = name.ends_with('/');
    // The upper 16 bits hold the Unix mode. ".hidden" is 0600 on disk but 0644 here, which shows
    // that modes are fixed and not copied.
    EXPECT_EQ(e.attributes >> 16, dir ? (S_IFDIR | 0755u) : (S_IFREG | 0644u));
    EXPECT_EQ(e.method, dir ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
  }
  EXPECT_EQ(entries[".hidden"].data, "secret-ish");
  EXPECT_EQ(entries["sub/inner/deep.txt"].data, std::string(10000, 'z'));
}

TEST(ZipDirectory, FolderOverTheLimitFailsAndExactlyTheLimitPasses) {
  TempDir d;
  sparse_file(d.file("a"), 30 * 1048576);
  sparse_file(d.file("b"), 20 * 1048576);
  auto at_limit = read_download_payload_blocking(d.path(), true);
  ASSERT_TRUE(at_limit) << at_limit.error().full();
  // The 30 and 20 MiB files add up to exactly the limit, yet the archive is under 1 MiB because
  // zeros compress well. The limit therefore counts file contents, not archive size, and one more
  // byte in "c" breaks it.
  EXPECT_LT(at_limit->bytes.size(), 1048576u);
  sparse_file(d.file("c"), 1);
  auto over = read_download_payload_blocking(d.path(), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "folder exceeds the 50 MiB download limit; download a subfolder instead");
}

TEST(Browse, ListsWithoutFollowingLinksAndOrdersFoldersFirst) {
  TempDir d;
  write_file(d.file("b"), "12345");
  write_file(d.file("A"), "");
  fs::create_directory(d.file("z"));
  fs::create_directory(d.file("C"));
  ASSERT_EQ(::symlink(d.file("z").c_str(), d.file("link-to-dir").c_str()), 0);
  write_file(d.file("old"), "");
  // One day before 1970. A negative time must be reported as no time at all, which the has_value
  // check below relies on.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, d.file("old").c_str(), times, 0), 0);
  auto listed = list_remote_dir_blocking(d.path());
  ASSERT_TRUE(listed) << listed.error().full();
  std::vector<std::string> names;
  for (auto& e : *listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "z", "A", "b", "link-to-dir", "old"}));
  for (auto& e : *listed) {
    SCOPED_TRACE(e.name);
    if (e.name == "z" || e.name == "C") {
      EXPECT_EQ(e.size_bytes, 0u);
    }
    if (e.name == "b") {
      EXPECT_EQ(e.size_bytes, 5u);
    }
    if (e.name == "link-to-dir") {
      EXPECT_FALSE(e.is_dir);
      // A link's own size is the length of the path it holds, so this proves that the target was
      // not consulted.
      EXPECT_EQ(e.size_bytes, d.file("z").size());
    }
    EXPECT_EQ(e.modified_unix_secs.has_value(), e.name != "old");
  }
  struct Case {
    std::string path, expected;
  } failures[] = {
      {"", "path must be absolute: "},
      {"tmp", "path must be absolute: tmp"},
      {"/tmp/../etc", "path must not contain '..': /tmp/../etc"},
      {d.file("b"), "listing " + d.file("b") + ": Not a directory (os error 20)"},
      {d.file("none"), "listing " + d.file("none") + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : failures) {
    auto r = list_remote_dir_blocking(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().full(), c.expected);
  }
  EXPECT_TRUE(list_remote_dir_blocking("/"));
}

TEST(Browse, MkdirMakesParentsAcceptsAnExistingFolderAndNamesAFileInTheWay) {
  TempDir d;
  EXPECT_TRUE(make_remote_dir_blocking(d.file("a/b/c")));
  EXPECT_TRUE(fs::is_directory(d.file("a/b/c")));
  // A folder that already exists counts as success; only something else in the way, such as the
  // file below, is an error.
  EXPECT_TRUE(make_remote_dir_blocking(d.file("a/b")));
  write_file(d.file("f"), "");
  auto blocked = make_remote_dir_blocking(d.file("f"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full(), "creating directory " + d.file("f") + ": File exists (os error 17)");
}

TEST(Browse, RootsAreSlashAndTheHomeUnlessItIsSlash) {
  {
    // The inner scope restores HOME before the second case saves and sets it again. With HOME at
    // "/", the root must be listed once, not twice.
    EnvVar env("HOME", "/");
    EXPECT_EQ(remote_fs_roots(), std::vector<std::string>{"/"});
  }
  EnvVar env("HOME", "/Users/ann");
  EXPECT_EQ(remote_fs_roots(), (std::vector<std::string>{"/", "/Users/ann"}));
}

// The helper's tasks put one result each into a plain queue, none with a transfer id.
TEST(HelperTasks, AnswerOnceWithoutTransferIdInTheCommandsTerms) {
  TempDir d;
  write_file(d.file("three"), "abc");
  Workers w;
  // Nothing reads until all the tasks have run, so the capacity must be at least their number; 32
  // leaves room for the seven.
  auto [writer, reader] = async::make_bounded_queue<AgentMessage>(32);
  auto ex = w.pool.get_executor();
  // This must run first: it creates the folder "in", which the listing and the last mkdir below
  // depend on.
  w.run(helper_upload_task(ex, "dev", "s1", "in/up.txt", wire::base64_encode("up"), d.path(), writer));
  w.run(helper_download_task(ex, "dev", "s1", d.file("three"), false, writer));
  w.run(helper_download_task(ex, "dev", "s1", d.file("gone.txt"), false, writer));
  w.run(helper_download_task(ex, "dev", "s1", "/", false, writer));
  w.run(helper_list_dir_task(ex, "dev", "s1", d.path() + "/in", writer));
  w.run(helper_mkdir_task(ex, "dev", "s1", d.path() + "//in/../x", writer));
  w.run(helper_mkdir_task(ex, "dev", "s1", d.path() + "//in", writer));
  std::vector<AgentMessage> got;
  while (auto m = reader.try_receive()) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), 7u);
  std::vector<std::string> lines;
  for (auto& m : got) {
    lines.push_back(encode_agent_message(m));
    // The key must be absent from the encoded text, not merely empty, so the check is made on the
    // wire form.
    EXPECT_EQ(lines.back().find("transfer_id"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("\"device_id\":\"dev\",\"session_id\":\"s1\""), std::string::npos) << lines.back();
  }
  // std::get throws if the message is of another kind, so these lookups also check that results
  // arrive in the order the tasks were run.
  auto& up = std::get<agent_msg::FileTransferResult>(got[0]);
  EXPECT_TRUE(up.success);
  EXPECT_EQ(up.name, "in/up.txt");
  EXPECT_EQ(up.message, "Saved to " + d.file("in/up.txt"));
  auto& down = std::get<agent_msg::FileDownloadResult>(got[1]);
  EXPECT_EQ(std::tuple(down.name, down.data_base64, down.success, down.message),
            std::tuple(std::string("three"), std::string("YWJj"), true, std::string("OK (3 bytes)")));
  auto& missing = std::get<agent_msg::FileDownloadResult>(got[2]);
  EXPECT_EQ(std::tuple(missing.name, missing.data_base64, missing.success), std::tuple(std::string("gone.txt"), std::string(), false));
  // "/" has no last part to name the download after, so a fixed name stands in.
  EXPECT_EQ(std::get<agent_msg::FileDownloadResult>(got[3]).name, "download");
  auto& listed = std::get<agent_msg::RemoteFsListResult>(got[4]);
  EXPECT_TRUE(listed.success);
  EXPECT_EQ(listed.message, "");
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0].name, "up.txt");
  auto& refused = std::get<agent_msg::RemoteFsMkdirResult>(got[5]);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "path must not contain '..': " + d.path() + "//in/../x");
  auto& made = std::get<agent_msg::RemoteFsMkdirResult>(got[6]);
  EXPECT_TRUE(made.success);
  // The folder was already there, yet the answer is the same as for a new one, and the path is
  // echoed as sent, double slash included.
  EXPECT_EQ(made.message, "Created " + d.path() + "//in");
}

}  // namespace
}  // namespace jorv::files
