// The file workers, running as root, against a local user who owns the folders they work in and
// races them: folder archives while she swaps a subfolder for a link, uploads over files that are
// hers or root's, archive names she chose, and upload names as long as the file system allows.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/files/upload.h"
#include "agent/files/zip_archive.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/other_user.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::files::other_user_tests {
namespace {

namespace fs = std::filesystem;
using testing::Account;
using testing::OtherUserLoop;
using testing::TempDir;

// Rounds of the root side of each race: the attacks this replays won about one round in six.
constexpr int kRaceRounds = 300;

void put(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch folder root can reach into and the other user can pass through, and in it her own
// folder "home".
struct Scratch {
  Account user;
  TempDir top;
  std::string home = top.file("home");

  explicit Scratch(Account who) : user(who) {
    ::chmod(top.path().c_str(), 0711);
    fs::create_directory(home);
    own(home);
  }
  void own(const std::string& path) const { EXPECT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path; }
};

std::vector<std::string> archive_names(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) {
    zip_source_free(source);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) out.emplace_back(zip_get_name(archive, i, 0));
  zip_close(archive);
  return out;
}

TEST(FolderArchiveRace, ASubfolderSwappedForALinkNeverBringsInWhatLiesOutsideTheFolder) {
  const auto who = OtherUserLoop::account();
  if (!who) GTEST_SKIP() << "needs root and the account nobody";
  Scratch s(*who);
  // Hers: home/a/b0..b7, each with a file. Root's, out of her reach: top/root-only/b0..b7, each
  // with a file she must never see.
  const std::string root_only = s.top.file("root-only");
  ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
  std::set<std::string> own_names{"a/"};
  fs::create_directory(s.home + "/a");
  s.own(s.home + "/a");
  for (int i = 0; i < 8; ++i) {
    const std::string b = "b" + std::to_string(i);
    fs::create_directory(s.home + "/a/" + b);
    s.own(s.home + "/a/" + b);
    put(s.home + "/a/" + b + "/mine.txt", "mine");
    s.own(s.home + "/a/" + b + "/mine.txt");
    own_names.insert({"a/" + b + "/", "a/" + b + "/mine.txt"});
    fs::create_directory(root_only + "/" + b);
    put(root_only + "/" + b + "/secret.txt", "root only", 0600);
  }

  // She swaps her subfolder "a" for a link to root's folder and back, over and over.
  const std::string a = s.home + "/a", parked = s.home + "/a.real";
  OtherUserLoop swapper([&] {
    if (::rename(a.c_str(), parked.c_str()) != 0) return false;
    (void)::symlink(root_only.c_str(), a.c_str());
    (void)::unlink(a.c_str());
    (void)::rename(parked.c_str(), a.c_str());
    return false;
  });
  ASSERT_TRUE(swapper.wait_running());

  int archived = 0, leaked = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    auto bytes = zip_directory(s.home);
    if (!bytes) continue;  // she moved a folder away mid-walk: a clear error, nothing sent
    ++archived;
    for (std::string name : archive_names(*bytes)) {
      if (name.starts_with("a.real/")) name.replace(0, 6, "a");
      if (!own_names.contains(name)) {
        ++leaked;
        ADD_FAILURE() << "round " << round << ": " << name << " is not in her folder";
      }
    }
  }
  swapper.stop();
  EXPECT_EQ(leaked, 0) << archived << " archives made while she swapped " << swapper.rounds() << " times";
  EXPECT_GT(swapper.rounds(), 0u);
  // Once she stops (wherever her step was cut short), the whole folder is archived.
  if (fs::is_symlink(a)) fs::remove(a);
  if (fs::exists(parked)) fs::rename(parked, a);
  auto calm = zip_directory(s.home);
  ASSERT_TRUE(calm) << calm.error().full();
  const auto names = archive_names(*calm);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), own_names);
}

TEST(FolderArchive, NamesNeverClimbOutWhenABackslashIsReadAsASeparator) {
  TempDir d;
  struct Case {
    std::string on_disk;  // a folder when it ends with "/"
    std::string in_archive;
  } cases[] = {
      {"..\\..\\..\\Windows\\evil.txt", ".._.._.._Windows_evil.txt"},
      {"..\\up/", ".._up/"},
      {"..\\up/..\\..\\x.txt", ".._up/.._.._x.txt"},
      {"sub/", "sub/"},
      {"sub/..", ""},  // the folder's own "..", never listed
      {"sub/...", "sub/..."},
      {"sub/a\\b.txt", "sub/a_b.txt"},
      {"plain name.txt", "plain name.txt"},
  };
  std::set<std::string> expected;
  for (const auto& c : cases) {
    if (c.on_disk.ends_with('/')) fs::create_directory(d.file(c.on_disk));
    else if (!c.in_archive.empty()) put(d.file(c.on_disk), "x");
    if (!c.in_archive.empty()) expected.insert(c.in_archive);
  }
  auto bytes = zip_directory(d.path());
  ASSERT_TRUE(bytes) << bytes.error().full();
  const auto names = archive_names(*bytes);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  for (const auto& name : names) {
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    for (auto part : std::views::split(std::string_view(name), '/'))
      EXPECT_NE(std::string_view(part.begin(), part.end()), "..") << name;
  }
}

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owned owned(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

TEST(WholeFileUpload, AFileItReplacesKeepsItsOwnerGroupAndMode) {
  const auto who = OtherUserLoop::account();
  if (!who) GTEST_SKIP() << "needs root and the account nobody";
  Scratch s(*who);
  fs::create_directory(s.home + "/Desktop");
  s.own(s.home + "/Desktop");
  testing::ScopedEnv home("HOME", s.home);
  struct Case {
    std::string what;
    Owned before;
  } cases[] = {
      {"hers, private", {who->uid, who->gid, 0600}},
      {"hers, group root, group-readable", {who->uid, 0, 0640}},
      {"root's, her group may write", {0, who->gid, 0660}},
      {"hers, executable", {who->uid, who->gid, 0750}},
  };
  for (const auto& c : cases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(c.what + (named ? ", named folder" : ", default folder"));
      const std::string target = s.home + "/Desktop/report.txt";
      put(target, "old");
      ASSERT_EQ(::chown(target.c_str(), c.before.uid, c.before.gid), 0);
      ASSERT_EQ(::chmod(target.c_str(), c.before.mode), 0);
      auto saved = named ? blocking_steps::write_named_upload(s.home + "/Desktop", "report.txt", wire::base64_encode("new"))
                         : blocking_steps::write_upload("report.txt", wire::base64_encode("new"));
      ASSERT_TRUE(saved) << saved.error().full();
      EXPECT_EQ(saved->string(), target);
      EXPECT_EQ(content_of(target), "new");
      const Owned after = owned(target);
      EXPECT_EQ(std::tuple(after.uid, after.gid, after.mode), std::tuple(c.before.uid, c.before.gid, c.before.mode));
      EXPECT_EQ(std::distance(fs::directory_iterator(s.home + "/Desktop"), fs::directory_iterator()), 1)
          << "nothing else left";
      fs::remove(target);
    }
  }
  // A new file is root's, 0666 less the umask, as before.
  const std::string reference = s.top.file("made-with-0666");
  ::close(::open(reference.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
  auto fresh = blocking_steps::write_upload("fresh.txt", wire::base64_encode("x"));
  ASSERT_TRUE(fresh) << fresh.error().full();
  const Owned made = owned(s.home + "/Desktop/fresh.txt");
  EXPECT_EQ(std::tuple(made.uid, made.mode), std::tuple(::geteuid(), owned(reference).mode));
}

// Reads one byte of every file in the folder she may list: true when any opens and reads.
bool reads_any(int folder) {
  alignas(8) char buffer[4096];
  ::lseek(folder, 0, SEEK_SET);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
        continue;
      const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      char byte;
      const bool got = ::read(fd, &byte, 1) == 1;
      ::close(fd);
      if (got) return true;
    }
  }
}

TEST(WholeFileUploadRace, AnotherUserNeverReadsAPrivateFileWhileItIsReplaced) {
  const auto who = OtherUserLoop::account();
  if (!who) GTEST_SKIP() << "needs root and the account nobody";
  Scratch s(*who);
  // Root's folder, which she may list, holding root's private file.
  const std::string shared = s.top.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  const std::string target = shared + "/private.txt";
  put(target, "old secret", 0600);
  const int folder = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  OtherUserLoop reader([folder] { return reads_any(folder); });
  ASSERT_TRUE(reader.wait_running());
  for (int round = 0; round < kRaceRounds; ++round) {
    auto saved = blocking_steps::write_named_upload(shared, "private.txt", wire::base64_encode("new secret"));
    ASSERT_TRUE(saved) << saved.error().full();
  }
  reader.stop();
  ::close(folder);
  EXPECT_EQ(reader.hits(), 0u) << "she read the file in " << reader.hits() << " of " << reader.rounds() << " tries";
  const Owned after = owned(target);
  EXPECT_EQ(std::tuple(after.uid, after.mode), std::tuple(uid_t{0}, mode_t{0600}));
}

TEST(WholeFileUpload, EveryNameTheFileSystemTakesWorks) {
  TempDir d;
  struct Case {
    std::size_t length;
    bool saved;
  } cases[] = {{1, true}, {232, true}, {233, true}, {255, true}, {256, false}};
  for (const auto& c : cases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(std::to_string(c.length) + (named ? " named folder" : " default folder"));
      const std::string name(c.length, 'n');
      testing::ScopedEnv home("HOME", d.path());
      testing::ScopedEnv tmp("TMPDIR", d.path());  // no Desktop: the temporary directory
      auto saved = named ? blocking_steps::write_named_upload(d.path(), name, wire::base64_encode("long"))
                         : blocking_steps::write_upload(name, wire::base64_encode("long"));
      if (c.saved) {
        ASSERT_TRUE(saved) << saved.error().full();
        EXPECT_EQ(content_of(d.file(name)), "long");
        fs::remove(d.file(name));
      } else {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full(), "writing file to " + d.file(name) + ": File name too long (os error 36)");
      }
      EXPECT_TRUE(fs::is_empty(d.path())) << "no temp file left";
    }
  }
}

}  // namespace
}  // namespace jorv::files::other_user_tests
