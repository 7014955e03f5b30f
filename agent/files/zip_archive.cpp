// Zipping a folder in memory with libzip, opened on first use.

#include "agent/files/zip_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agent/files/paths.h"
#include "agent/process/child.h"
#include "platform/zip_library.h"
#include "shared/wire/utf8.h"

namespace jorv::files {

namespace {

using platform::Libzip;

Error os_error(int err) { return Error(os_error_text(err)); }

Error zip_error_of(const Libzip& z, zip_t* archive) { return Error(z.zip_strerror(archive)); }

// The DOS epoch as libzip wants it: it converts with local time.
time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kSubfolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One path component as the archive names it: UTF-8, and a "\" made "_", since extractors that
// take "\" for a separator would read a name such as "..\..\x" as a way out of their folder.
std::string archive_component(std::string_view raw) {
  std::string name = wire::utf8_lossy(raw);
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

struct ArchiveCloser {
  const Libzip* z;
  void operator()(zip_t* archive) const { z->zip_discard(archive); }
};

struct SourceFreer {
  const Libzip* z;
  void operator()(zip_source_t* s) const { z->zip_source_free(s); }
};

// An empty archive: libzip writes nothing for one, so the end record is written here.
std::vector<uint8_t> empty_archive() {
  std::vector<uint8_t> out(22, 0);
  out[0] = 0x50;
  out[1] = 0x4b;
  out[2] = 0x05;
  out[3] = 0x06;
  return out;
}

Result<std::vector<uint8_t>> read_source(const Libzip& z, zip_source_t* source) {
  zip_stat_t st;
  z.zip_stat_init(&st);
  if (z.zip_source_open(source) != 0) return fail(Error(z.zip_error_strerror(z.zip_source_error(source))));
  std::vector<uint8_t> out;
  if (z.zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
  uint8_t buffer[65536];
  for (;;) {
    zip_int64_t n = z.zip_source_read(source, buffer, sizeof buffer);
    if (n < 0) {
      Error e(z.zip_error_strerror(z.zip_source_error(source)));
      z.zip_source_close(source);
      return fail(std::move(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  z.zip_source_close(source);
  return out;
}

// Reads a regular file below `folder` into a malloc'd buffer that libzip takes over; at most
// `room` bytes are kept, one more is read to see whether it fits.
struct FileBytes {
  void* data = nullptr;
  uint64_t size = 0;
  bool over = false;
  bool skipped = false;  // no longer a regular file once opened
};

Result<FileBytes> read_entry(int folder, const char* name, uint64_t room) {
  Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  FileBytes out;
  if (!S_ISREG(st.st_mode)) {
    out.skipped = true;
    return out;
  }
  const uint64_t cap = room + 1;
  uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap);
  std::size_t capacity = static_cast<std::size_t>(std::max<uint64_t>(want, 1));
  auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  if (buffer == nullptr) return fail(os_error(ENOMEM));
  uint64_t have = 0;
  for (;;) {
    if (have == capacity) {
      if (have >= cap) break;
      std::size_t grown = static_cast<std::size_t>(std::min<uint64_t>(cap, std::max<uint64_t>(capacity * 2, 65536)));
      auto* bigger = static_cast<uint8_t*>(std::realloc(buffer, grown));
      if (bigger == nullptr) {
        std::free(buffer);
        return fail(os_error(ENOMEM));
      }
      buffer = bigger;
      capacity = grown;
    }
    ssize_t n = ::read(fd.get(), buffer + have, capacity - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      std::free(buffer);
      return fail(os_error(err));
    }
    if (n == 0) break;
    have += static_cast<uint64_t>(n);
  }
  out.data = buffer;
  out.size = have;
  out.over = have > room;
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> zip_directory(const std::string& root) {
  auto library = platform::libzip();
  if (!library) return fail(std::move(library.error()).context("folder downloads need libzip to build the archive"));
  const Libzip& z = **library;
  zip_error_t error;
  z.zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFreer> target(z.zip_source_buffer_create(nullptr, 0, 0, &error), {&z});
  if (!target) return fail(Error(z.zip_error_strerror(&error)).context("finalizing zip archive"));
  std::unique_ptr<zip_t, ArchiveCloser> archive(z.zip_open_from_source(target.get(), ZIP_TRUNCATE, &error), {&z});
  if (!archive) return fail(Error(z.zip_error_strerror(&error)).context("finalizing zip archive"));
  z.zip_source_keep(target.get());  // the archive's close would otherwise free it

  const time_t epoch = dos_epoch();
  uint64_t total = 0;
  zip_int64_t entries = 0;
  // Folders still to visit. A subfolder is opened from its parent's descriptor, never by its path:
  // a folder on the way that someone swaps for a link cannot lead the walk outside `root`.
  struct Pending {
    std::shared_ptr<DIR> parent;  // null for the root, which is opened by path, following links
    std::string raw_name;
    std::string path;    // for messages
    std::string prefix;  // its name in the archive, "" for the root
  };
  std::vector<Pending> stack;
  stack.push_back({nullptr, {}, root, {}});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    const int fd = next.parent ? ::openat(::dirfd(next.parent.get()), next.raw_name.c_str(), kSubfolderFlags)
                               : ::open(next.path.c_str(), kRootFlags);
    const int open_error = errno;
    next.parent.reset();  // a folder stays open only while a subfolder of it is still to visit
    DIR* opened = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (opened == nullptr) {
      const int err = fd >= 0 ? errno : open_error;
      if (fd >= 0) ::close(fd);
      return fail(os_error(err).context(fmt::format("listing {}", next.path)));
    }
    const std::shared_ptr<DIR> dir(opened, ::closedir);
    const std::string& path = next.path;
    const std::string& prefix = next.prefix;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(os_error(errno).context("reading directory entry"));
        break;
      }
      const std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(os_error(errno).context("stat directory entry"));
      const std::string child_path = path.ends_with('/') ? path + std::string(raw) : path + "/" + std::string(raw);
      const std::string name = prefix + archive_component(raw);
      if (S_ISDIR(st.st_mode)) {
        zip_int64_t index = z.zip_dir_add(archive.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
        if (index < 0 || z.zip_set_file_compression(archive.get(), index, ZIP_CM_STORE, 0) != 0 ||
            z.zip_file_set_mtime(archive.get(), index, epoch, 0) != 0 ||
            z.zip_file_set_external_attributes(archive.get(), index, 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16) != 0)
          return fail(zip_error_of(z, archive.get()).context(fmt::format("adding directory {} to archive", name + "/")));
        ++entries;
        stack.push_back({dir, std::string(raw), child_path, name + "/"});
      } else if (S_ISREG(st.st_mode)) {
        auto bytes = read_entry(::dirfd(dir.get()), entry->d_name, kMaxDownloadBytes - total);
        if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading {}", child_path)));
        if (bytes->skipped) continue;
        if (bytes->over) {
          std::free(bytes->data);
          return fail("folder exceeds the 50 MiB download limit; download a subfolder instead");
        }
        total += bytes->size;
        zip_source_t* source = z.zip_source_buffer(archive.get(), bytes->data, bytes->size, 1);
        if (source == nullptr) {
          std::free(bytes->data);
          return fail(zip_error_of(z, archive.get()).context(fmt::format("adding {} to archive", name)));
        }
        zip_int64_t index = z.zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
          z.zip_source_free(source);
          return fail(zip_error_of(z, archive.get()).context(fmt::format("adding {} to archive", name)));
        }
        ++entries;
        if (z.zip_set_file_compression(archive.get(), index, ZIP_CM_DEFLATE, 6) != 0 ||
            z.zip_file_set_mtime(archive.get(), index, epoch, 0) != 0 ||
            z.zip_file_set_external_attributes(archive.get(), index, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0)
          return fail(zip_error_of(z, archive.get()).context(fmt::format("writing {} into archive", name)));
      }
      // Links, FIFOs, sockets and devices are left out.
    }
  }
  if (entries == 0) return empty_archive();
  if (z.zip_close(archive.get()) != 0) return fail(zip_error_of(z, archive.get()).context("finalizing zip archive"));
  archive.release();
  auto bytes = read_source(z, target.get());
  if (!bytes) return fail(std::move(bytes.error()).context("finalizing zip archive"));
  return bytes;
}

}  // namespace jorv::files
