// Streaming a download into a private file while hashing it, and storing it once it matched.

#include "agent/device/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "agent/async/bounded_queue.h"
#include "agent/base/io.h"
#include "agent/base/random.h"
#include "agent/net/http_client.h"
#include "agent/process/child.h"
#include "platform/storage.h"

namespace jorv::device {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

DigestCtx new_sha256() {
  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The private file the body streams into, removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  const std::string& path() const { return path_; }
  void kept() { path_.clear(); }

 private:
  std::string path_;
};

// Received buffers in flight at once, and the size of each: the connection fills one while the
// others are hashed and written, so a stage that stalls for a moment (a busy core, a page-cache
// flush) does not stall the other two until every buffer waits on it.
constexpr std::size_t kSlotCount = 4;
constexpr std::size_t kSlotBytes = std::size_t{2} << 20;
// Write-behind: each time this much more is stored, the new window is handed to the disk and the
// one before it, written by then, leaves the page cache. The download keeps two windows of the
// page cache in use instead of the whole body, so the writer reuses the pages it frees rather than
// taking fresh ones, and never piles up dirty pages for the kernel to throttle it on.
constexpr uint64_t kWriteBehindBytes = uint64_t{8} << 20;

// The slots, in one block from the platform's memory for streaming buffers. Taken from the heap, a
// process's first downloads found their slots' pages fresh and paid a page fault for each 4 KiB
// inside the transfer (thousands: up to a quarter of a 256 MiB download on a virtual machine),
// where later ones reused pages the heap had kept.
class SlotBuffers {
 public:
  SlotBuffers() : block_(static_cast<char*>(platform::map_stream_buffers(kBytes))) {
    if (!block_) throw std::bad_alloc();
  }
  ~SlotBuffers() { platform::release_stream_buffers(block_, kBytes); }
  SlotBuffers(const SlotBuffers&) = delete;
  SlotBuffers& operator=(const SlotBuffers&) = delete;
  char* slot(std::size_t index) const { return block_ + index * kSlotBytes; }

 private:
  static constexpr std::size_t kBytes = kSlotCount * kSlotBytes;
  char* block_;
};

// Where the stored bytes end and the two write-behind windows lie; the writing strand's alone.
struct WriteBehind {
  uint64_t stored = 0;
  uint64_t previous_start = 0;  // the window handed to the disk before the latest
  uint64_t latest_start = 0;    // the latest window, up to `stored` when it was handed over
};

// Stores `bytes` after what was stored before, then hands a full window to the disk.
Result<Unit> store(int fd, WriteBehind& w, std::span<const char> bytes) {
  auto written = write_all(fd, std::string_view(bytes.data(), bytes.size()));
  if (!written) return written;
  w.stored += bytes.size();
  if (w.stored - w.latest_start < kWriteBehindBytes) return Unit{};
  const auto latest_start = static_cast<long long>(w.latest_start);
  platform::start_write_back(fd, latest_start, static_cast<long long>(w.stored) - latest_start);
  if (w.latest_start > w.previous_start) {
    const auto previous_start = static_cast<long long>(w.previous_start);
    platform::finish_write_back(fd, previous_start, latest_start - previous_start);
  }
  w.previous_start = w.latest_start;
  w.latest_start = w.stored;
  return Unit{};
}

// What the receiving task and the pool jobs share. The jobs hold it too, so a download cancelled
// while they run frees nothing they still use. `pending`, `write_error` and `freed` are touched on
// the I/O thread only; a buffer's bytes belong to the receiving until it is handed to the jobs, and
// to the jobs until both have told the I/O thread they are done with it.
struct Staging {
  Fd fd;
  WriteBehind write_behind;
  DigestCtx hash = new_sha256();
  SlotBuffers buffers;
  std::array<int, kSlotCount> pending{};
  std::optional<Error> write_error;
  async::Sender<std::size_t> freed;

  // On the I/O thread: one job is done with a buffer.
  void job_done(std::size_t slot, Result<Unit> outcome) {
    if (!outcome && !write_error) write_error = std::move(outcome).error();
    if (--pending[slot] == 0) (void)freed.try_send(slot);
  }
};

// Runs `job` on `strand` (one of the pool's lanes, in order) and reports its outcome to the I/O
// thread. The work guard keeps the I/O thread's context running until the report is there; it and
// the staging travel with the report, so neither is released on the pool thread after the I/O
// thread may have moved on.
template <class Strand, class Job>
void hand_to_pool(Strand& strand, asio::any_io_executor io, std::shared_ptr<Staging> staging, std::size_t slot,
                  Job job) {
  auto guard = asio::make_work_guard(io);
  asio::post(strand, [io, staging = std::move(staging), slot, job = std::move(job), guard = std::move(guard)]() mutable {
    Result<Unit> outcome = job(*staging);
    asio::post(io, [staging = std::move(staging), slot, outcome = std::move(outcome), guard = std::move(guard)]() mutable {
      staging->job_done(slot, std::move(outcome));
    });
  });
}

// Receives the body into whichever buffer is free while the filled ones are hashed and written on
// the pool, the hashing and the writing each in order on a strand of their own, both at the same
// time: the download goes as fast as the slowest of the three stages, and the I/O thread only
// receives. Returns once no job holds a buffer; a failed write is kept in the staging.
asio::awaitable<Result<Unit>> receive_hash_and_write(HttpBodyReader& body, std::shared_ptr<Staging> staging,
                                                    asio::any_io_executor blocking) {
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  auto hashing = asio::make_strand(blocking);
  auto writing = asio::make_strand(blocking);
  auto [freed, free_again] = async::make_bounded_queue<std::size_t>(kSlotCount);
  staging->freed = std::move(freed);
  std::vector<std::size_t> free_slots;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) free_slots.push_back(slot);
  // The announced length is set aside on the disk at once, so the writes, a fresh file's above
  // all, do not have the file system find blocks for them one write at a time.
  if (const auto size = body.announced_size())
    platform::reserve_space(staging->fd.get(), static_cast<long long>(*size));
  Result<std::size_t> got = std::size_t{0};
  while (!staging->write_error) {
    if (free_slots.empty()) {
      auto slot = co_await free_again.receive();
      free_slots.push_back(*slot);
      continue;
    }
    const std::size_t slot = free_slots.back();
    char* bytes = staging->buffers.slot(slot);
    got = co_await body.read({bytes, kSlotBytes});
    if (!got || *got == 0) break;
    const std::size_t size = *got;
    free_slots.pop_back();
    staging->pending[slot] = 2;
    hand_to_pool(hashing, io, staging, slot, [bytes, size](Staging& s) -> Result<Unit> {
      EVP_DigestUpdate(s.hash.get(), bytes, size);
      return Unit{};
    });
    hand_to_pool(writing, io, staging, slot,
                 [bytes, size](Staging& s) { return store(s.fd.get(), s.write_behind, {bytes, size}); });
  }
  while (free_slots.size() < kSlotCount) {
    auto slot = co_await free_again.receive();
    free_slots.push_back(*slot);
  }
  if (staging->write_error) co_return fail(*staging->write_error);
  if (!got) co_return fail(std::move(got).error());
  co_return Unit{};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  auto ctx = new_sha256();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

bool digest_matches(std::string_view expected, std::string_view computed) {
  if (expected.size() != computed.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (ascii_lower(expected[i]) != ascii_lower(computed[i])) return false;
  return true;
}

asio::awaitable<Result<Unit>> download_verified(DownloadRequest request, DownloadSettings settings,
                                               asio::any_io_executor blocking) {
  const fs::path destination(request.destination);
  // Beside the destination, so the final rename never crosses file systems; a fresh random name
  // created exclusively and without following links, so nothing planted there is written through.
  PartFile part((destination.parent_path() /
                 fmt::format(".{}.{}.part", destination.filename().string(), Uuid::v4().simple()))
                    .string());
  auto staging = std::make_shared<Staging>();
  staging->fd = Fd(::open(part.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!staging->fd.valid()) {
    const int err = errno;
    part.kept();  // not ours: nothing was created
    co_return fail(Error(os_error_text(err)).context(request.write_context));
  }

  const HttpBodyConsumer consume = [&](HttpBodyReader& body) { return receive_hash_and_write(body, staging, blocking); };
  HttpOptions options;
  options.timeout = settings.timeout;
  options.extra_anchors_pem = settings.extra_anchors_pem;
  options.allow_plain_http = true;  // the digest, not the transport, vouches for the bytes
  auto got = co_await http_get_body(request.url, consume, settings.max_bytes, options);
  if (!got) {
    if (staging->write_error) co_return fail(std::move(*staging->write_error).context(request.write_context));
    HttpError& e = got.error();
    switch (e.stage) {
      case HttpStage::Send:
        co_return fail(std::move(e.error).context(fmt::format("downloading {} from {}", request.what, request.url)));
      case HttpStage::Status:
        co_return fail(std::move(e.error).context(
            fmt::format("{} download returned an error status for {}", request.what, request.url)));
      case HttpStage::Body:
        co_return fail(std::move(e.error).context(fmt::format("reading {} body", request.what)));
    }
  }

  const std::string computed = finish_hex(staging->hash.get());
  if (!digest_matches(request.sha256, computed)) {
    co_return fail("{} sha256 mismatch: expected {}, got {}", request.what, request.sha256, computed);
  }
  if (::fchmod(staging->fd.get(), request.mode) != 0 || ::close(staging->fd.release()) != 0 ||
      ::rename(part.path().c_str(), request.destination.c_str()) != 0) {
    co_return fail(Error(os_error_text(errno)).context(request.write_context));
  }
  part.kept();
  co_return Unit{};
}

}  // namespace jorv::device
