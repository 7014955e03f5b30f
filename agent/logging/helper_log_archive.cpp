// The helper-log archiver: compresses the shared helper log when it grows past 8 MiB and truncates
// it.

#include "agent/logging/helper_log_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "agent/base/io.h"
#include "agent/base/random.h"
#include "agent/logging/logging.h"
#include "shared/wire/utf8.h"

namespace jorv {
namespace {

// Checks one log file, copies it compressed into a new file beside it and then empties it in
// place. start_helper_log_archiving runs the first check on the caller's thread and leaves later
// ones to a detached thread; both go through archive_log_file, which names the archive with
// archive_path_for and fills it with compress_into. The log is truncated last, after the archive
// has been written and closed, so a failure on the way leaves its content as it was. Truncating
// instead of renaming keeps descriptors that others hold on the log pointing at the same file.
constexpr std::size_t kReadChunk = 8 * 1024;
constexpr std::string_view kFallbackName = "jorv.log";

Error os_error(std::string_view what, const std::string& path) {
  return Error::format("{} {}: {}", what, path, os_error_text(errno));
}

// Streams everything readable from `in` into one zstd frame written to `out`.
Result<Unit> compress_into(int in, int out, const std::string& in_path, const std::string& out_path) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return fail("creating a zstd compressor");
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kHelperLogCompressionLevel);
  std::vector<char> in_buf(kReadChunk);
  std::vector<char> out_buf(ZSTD_CStreamOutSize());
  // One call may take several rounds, because the output buffer can fill before the compressor is
  // done. In continue mode the input being used up is enough, though data may still be held back;
  // in end mode only a return of 0 means all of it is flushed.
  auto pump = [&](ZSTD_inBuffer& input, ZSTD_EndDirective mode) -> Result<bool> {
    while (true) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(ctx.get(), &output, &input, mode);
      if (ZSTD_isError(left)) return fail("compressing {}: {}", in_path, ZSTD_getErrorName(left));
      if (auto w = write_all(out, std::string_view(out_buf.data(), output.pos)); !w)
        return fail("writing {}: {}", out_path, w.error().full());
      const bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
      if (done) return true;
    }
  };
  while (true) {
    const ssize_t n = ::read(in, in_buf.data(), in_buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("reading", in_path));
    }
    if (n == 0) break;
    ZSTD_inBuffer input{in_buf.data(), static_cast<std::size_t>(n), 0};
    if (auto r = pump(input, ZSTD_e_continue); !r) return fail(r.error());
  }
  // Ending the frame with no input flushes what is still held back and closes the frame; without
  // it the archive would be cut short.
  ZSTD_inBuffer empty{nullptr, 0, 0};
  if (auto r = pump(empty, ZSTD_e_end); !r) return fail(r.error());
  return Unit{};
}

[[noreturn]] void log_archive_thread(std::string path) {
  while (true) {
    // sleep_for resumes after a signal for the time that is left.
    std::this_thread::sleep_for(kHelperLogCheckPeriod);
    (void)archive_log_file(path);
  }
}

}  // namespace

std::string archive_path_for(const std::string& path, wire::Timestamp now, const std::string& uuid) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // With "/tmp/" the name is empty, so at second 0 and with uuid U the result is
  // "/tmp/jorv.log.19700101T000000Z-U.zst"; the directory part is kept as given.
  if (name.empty() || name == "." || name == ".." || !wire::is_valid_utf8(name)) name = kFallbackName;
  const time_t secs = static_cast<time_t>(now.secs);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("{}{}.{}-{}.zst", dir, name, stamp, uuid);
}

Result<bool> archive_log_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(os_error("inspecting", path));
  }
  if (S_ISLNK(st.st_mode)) return false;
  // A file of exactly 8388608 bytes stays; one more byte makes it due. This look by name only
  // spares the open, and the size is tested again on the descriptor.
  if (static_cast<uint64_t>(st.st_size) <= kHelperLogArchiveThreshold) return false;

  // One descriptor for the checks, the copy and the truncation, so the file checked is the file
  // truncated even if the name is swapped meanwhile.
  Fd watched(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!watched.valid()) {
    if (errno == ENOENT) return false;
    return fail(os_error("opening", path));
  }
  if (::fstat(watched.get(), &st) != 0) return fail(os_error("inspecting", path));
  // With a second hard link, emptying the file would also empty it under its other name.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return fail("refusing {}: not a regular file of this user with a single link", path);
  }
  if (static_cast<uint64_t>(st.st_size) <= kHelperLogArchiveThreshold) return false;
  ::fcntl(watched.get(), F_SETFL, ::fcntl(watched.get(), F_GETFL) & ~O_NONBLOCK);

  const std::string archive = archive_path_for(path, wire::Timestamp::now(), Uuid::v4().hyphenated());
  Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(os_error("creating", archive));
  if (auto r = compress_into(watched.get(), out.get(), path, archive); !r) return fail(r.error());
  // release() gives the descriptor up, so the destructor does not close it again; the result
  // matters because some file systems report a write error only at close.
  if (::close(out.release()) != 0) return fail(os_error("closing", archive));
  if (::ftruncate(watched.get(), 0) != 0) return fail(os_error("truncating", path));
  return true;
}

void start_helper_log_archiving(bool enabled) {
  // Returning here does not use up the once flag, so a later call with true still starts the
  // archiving.
  if (!enabled) return;
  static std::once_flag helper_log_archiving_once;
  std::call_once(helper_log_archiving_once, [] {
    const std::string path(log::kHelperLogPath);
    (void)archive_log_file(path);
    try {
      std::thread(log_archive_thread, path).detach();
    } catch (const std::system_error&) {
      // No periodic thread: the start-up check has already run, and the process must go on.
    }
  });
}

}  // namespace jorv
