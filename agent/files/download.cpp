// Loading a download's payload and sending it in chunks, then whole for older clients.

#include "agent/files/download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/async/bounded_queue.h"
#include "agent/async/waiter.h"
#include "agent/base/heap.h"
#include "agent/files/paths.h"
#include "agent/files/zip_archive.h"
#include "agent/process/child.h"
#include "shared/wire/base64.h"

namespace jorv::files {

namespace asio = boost::asio;

namespace {

Error os_error(int err) { return Error(os_error_text(err)); }

Error too_large(uint64_t bytes) {
  return Error::format("file is {} MiB which exceeds the 50 MiB download limit", mib_text(bytes));
}

constexpr std::size_t kReadGrowth = 65536;

// Asks for large pages under a payload's reserved room before it is first touched: a 50 MiB
// payload faulted in 4 KiB pages cost a third of a second here, in 2 MiB pages a hundredth. Only a
// hint, where the system offers it.
void advise_large_pages(std::vector<uint8_t>& bytes) {
#ifdef MADV_HUGEPAGE
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto first = reinterpret_cast<uintptr_t>(bytes.data());
  const auto end = first + bytes.capacity();
  const auto aligned = (first + static_cast<uintptr_t>(page) - 1) & ~(static_cast<uintptr_t>(page) - 1);
  if (aligned < end) (void)::madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
#else
  (void)bytes;
#endif
}

// Read in pieces, so a load's progress shows between them.
constexpr std::size_t kReadPiece = std::size_t{8} << 20;

// The file opened for reading, checked to be a regular file on the open descriptor too.
struct OpenFile {
  Fd fd;
  uint64_t size = 0;  // as it was when opened
};

Result<OpenFile> open_regular_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno).context(fmt::format("reading {}", path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno).context(fmt::format("reading {}", path)));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", path);
  return OpenFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

Result<std::vector<uint8_t>> read_whole_file(const std::string& path, const OpenFile& file,
                                             std::atomic<uint64_t>& progress) {
  // The size is a hint: the file may grow while it is read, so the read stops one byte past the
  // limit. The bytes land in the payload itself, which grows only for a file that grows.
  const uint64_t hint = std::min<uint64_t>(file.size, kMaxDownloadBytes);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(hint) + 1);
  advise_large_pages(bytes);
  bytes.resize(static_cast<std::size_t>(hint) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(std::min(2 * bytes.size() + kReadGrowth, kMaxDownloadBytes + 1));
    ssize_t n = ::read(file.fd.get(), bytes.data() + filled, std::min(bytes.size() - filled, kReadPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno).context(fmt::format("reading {}", path)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    progress.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (filled > kMaxDownloadBytes) return fail(too_large(filled));
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::vector<uint8_t>> read_regular_file(const std::string& path, std::atomic<uint64_t>& progress) {
  auto file = open_regular_file(path);
  if (!file) return fail(std::move(file.error()));
  return read_whole_file(path, *file, progress);
}

// What the checks found, before anything is read: a folder to zip or a regular file.
struct CheckedSource {
  std::string path;  // as the server sent it
  std::string name;  // offered to the operator
  bool folder = false;
};

// Fails fast on what needs no reading: the path, the type and the size.
Result<CheckedSource> check_source(const std::string& remote_path, bool as_archive) {
  auto checked = validate_remote_path(remote_path);
  if (!checked) return fail(std::move(checked.error()));
  struct stat st {};
  if (::stat(remote_path.c_str(), &st) != 0) return fail(os_error(errno).context(fmt::format("stat {}", remote_path)));
  CheckedSource source{remote_path, download_name(remote_path), S_ISDIR(st.st_mode)};
  if (source.folder) {
    if (!as_archive) return fail("{} is a directory; request it as an archive to download it", remote_path);
    return source;
  }
  // Opening a FIFO would block and a device may never end: only regular files are opened.
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", remote_path);
  if (static_cast<uint64_t>(st.st_size) > kMaxDownloadBytes) return fail(too_large(static_cast<uint64_t>(st.st_size)));
  return source;
}

// Blocking: reads the file or zips the folder; a file read counts its bytes in `progress`.
Result<DownloadPayload> load_source(const CheckedSource& source, std::atomic<uint64_t>& progress) {
  DownloadPayload payload{source.name, {}};
  if (source.folder) {
    Result<std::vector<uint8_t>> archive = fail("zip task panicked");
    try {
      archive = zip_directory(source.path);
    } catch (...) {
      return fail("zip task panicked");
    }
    if (!archive) return fail(std::move(archive.error()));
    payload.name += ".zip";
    payload.bytes = std::move(*archive);
    return payload;
  }
  auto bytes = read_regular_file(source.path, progress);
  if (!bytes) return fail(std::move(bytes.error()));
  payload.bytes = std::move(*bytes);
  return payload;
}

// Runs `job(progress)` on the pool and waits for it, giving up once a whole `stalled` passes
// without progress: a read blocked on a dead mount cannot be interrupted, so the job is left to
// finish on its own and drops what it made when it finds nobody waiting. `job` owns what it uses.
template <class T, class Job>
asio::awaitable<Result<T>> run_watched(async::BlockingPool::executor_type blocking, Job job, std::string path,
                                       std::chrono::steady_clock::duration stalled) {
  using namespace asio::experimental::awaitable_operators;
  auto progress = std::make_shared<std::atomic<uint64_t>>(0);
  auto [done, outcome] = async::make_bounded_queue<Result<T>>(1);
  asio::post(blocking, [job = std::move(job), progress, done = std::move(done)]() mutable {
    Result<T> made = job(*progress);
    (void)done.try_send(std::move(made));
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t seen = 0;
  for (;;) {
    timer.expires_after(stalled);
    auto receiving = outcome.receive();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto either = std::move(receiving) || std::move(waiting);
    auto first = co_await std::move(either);
    if (first.index() == 0) {
      auto& got = std::get<0>(first);
      if (!got) co_return fail("background task failed");  // the job ended without an outcome
      co_return std::move(*got);
    }
    const uint64_t now = progress->load(std::memory_order_relaxed);
    if (now == seen) {
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(stalled).count();
      co_return fail(Error(fmt::format("no progress for {:g} s", seconds)).context(fmt::format("reading {}", path)));
    }
    seen = now;
  }
}

}  // namespace

Result<DownloadPayload> read_download_payload_blocking(const std::string& remote_path, bool as_archive) {
  auto source = check_source(remote_path, as_archive);
  if (!source) return fail(std::move(source.error()));
  std::atomic<uint64_t> progress{0};
  return load_source(*source, progress);
}

asio::awaitable<Result<DownloadPayload>> read_download_payload(async::BlockingPool::executor_type blocking,
                                                               std::string remote_path, bool as_archive) {
  co_return co_await async::run_blocking(blocking,
                                         [&] { return read_download_payload_blocking(remote_path, as_archive); });
}

// A counting semaphore: waiters are served in the order they asked, each by the next permit given
// back, so one holder that never lets go delays nobody while the other permit turns over.
struct PayloadPermit::Impl {
  static constexpr std::size_t kPermits = 2;
  std::mutex mutex;
  std::size_t free = kPermits;
  async::detail::WaitList<Unit> waiters;

  static const std::shared_ptr<Impl>& instance() {
    static const auto impl = std::make_shared<Impl>();
    return impl;
  }
  void give_back() {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      ++free;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->complete({});  // the permit passes to `next`
  }
  struct Held {
    std::shared_ptr<Impl> impl;
    ~Held() { impl->give_back(); }
  };
};

asio::awaitable<PayloadPermit> PayloadPermit::acquire() {
  auto impl = Impl::instance();
  auto init = [impl](auto handler) {
    std::lock_guard lock(impl->mutex);
    if (impl->free > 0) {
      --impl->free;
      async::detail::post_result(std::move(handler), {});
    } else {
      auto node = std::make_shared<async::detail::Waiter<Unit>>(Unit{});
      async::detail::park(std::move(handler), node, impl->waiters, impl->mutex, impl);
    }
  };
  const auto ec = std::get<0>(co_await async::detail::suspend(init));
  if (ec) throw boost::system::system_error(ec);
  co_return PayloadPermit(std::make_shared<Impl::Held>(impl));
}

namespace {

// Chunks go in batches: the pool reads and encodes the next batch while the I/O thread sends this
// one, so neither a file read nor the base64 text is made on the thread that also writes the
// connection.
constexpr std::size_t kChunksPerBatch = 16;
constexpr std::size_t kBatchBytes = kChunksPerBatch * kDownloadChunkBytes;

// What a download sends, shared with the pool jobs that read and encode it: the payload in memory
// (a folder's archive, or a file small enough for the last message to carry it whole), or a larger
// file read a batch at a time as its chunks go out, so that it holds a batch or two, not the file.
struct DownloadSource {
  std::string name;
  uint64_t total = 0;
  std::vector<uint8_t> payload;  // empty while a file is streamed
  std::string path;              // the streamed file, as the server sent it
  Fd file;
  std::unique_ptr<uint8_t[]> buffer;  // one batch of the streamed file

  // Blocking: the bytes of batch `index`, valid until the next call. A streamed file is read
  // only up to the size it had when opened, which the server was told: a file that grows is sent
  // as it was, one that shrinks fails the download.
  Result<std::span<const uint8_t>> batch(std::size_t index, std::atomic<uint64_t>& progress) {
    const uint64_t from = uint64_t{index} * kBatchBytes;
    const auto size = static_cast<std::size_t>(std::min<uint64_t>(kBatchBytes, total - from));
    if (!file.valid()) return std::span<const uint8_t>(payload).subspan(static_cast<std::size_t>(from), size);
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t n = ::pread(file.get(), buffer.get() + filled, size - filled, static_cast<off_t>(from + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(errno).context(fmt::format("reading {}", path)));
      if (n == 0) {
        return fail(Error(fmt::format("file ended after {} of its {} bytes while it was sent", from + filled, total))
                        .context(fmt::format("reading {}", path)));
      }
      filled += static_cast<std::size_t>(n);
      progress.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    return std::span<const uint8_t>(buffer.get(), size);
  }
};

// Blocking: zips the folder or reads a file of at most the legacy size into memory, or opens a
// larger one to stream.
Result<std::shared_ptr<DownloadSource>> open_source(const CheckedSource& checked, std::atomic<uint64_t>& progress) {
  auto source = std::make_shared<DownloadSource>();
  auto in_memory = [&](DownloadPayload loaded) {
    source->name = std::move(loaded.name);
    source->total = loaded.bytes.size();
    source->payload = std::move(loaded.bytes);
    return source;
  };
  if (checked.folder) {
    auto archive = load_source(checked, progress);
    if (!archive) return fail(std::move(archive.error()));
    return in_memory(std::move(*archive));
  }
  auto file = open_regular_file(checked.path);
  if (!file) return fail(std::move(file.error()));
  if (file->size <= kLegacyDownloadResultBytes) {
    auto bytes = read_whole_file(checked.path, *file, progress);
    if (!bytes) return fail(std::move(bytes.error()));
    return in_memory(DownloadPayload{checked.name, std::move(*bytes)});
  }
  if (file->size > kMaxDownloadBytes) return fail(too_large(file->size));
  source->name = checked.name;
  source->total = file->size;
  source->path = checked.path;
  source->file = std::move(file->fd);
  source->buffer = std::make_unique_for_overwrite<uint8_t[]>(kBatchBytes);
  return source;
}

template <class T>
struct Permitted {
  T loaded;
  PayloadPermit permit;
};

// The path checked on `blocking` without a permit, then `load(checked, progress)` run there under
// one, watched for a stalled read.
template <class T, class Load>
asio::awaitable<Result<Permitted<T>>> load_permitted(async::BlockingPool::executor_type blocking,
                                                     std::string remote_path, bool as_archive,
                                                     DownloadTimings timings, Load load) {
  auto checked = co_await async::run_blocking(blocking, [&] { return check_source(remote_path, as_archive); });
  if (!checked) co_return fail(std::move(checked.error()));
  PayloadPermit permit = co_await PayloadPermit::acquire();
  auto job = [checked = std::move(*checked), load](std::atomic<uint64_t>& progress) { return load(checked, progress); };
  auto loaded = co_await run_watched<T>(blocking, std::move(job), remote_path, timings.stalled_load);
  if (!loaded) co_return fail(std::move(loaded.error()));
  co_return Permitted<T>{std::move(*loaded), std::move(permit)};
}

struct ChunkIds {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
};

using Batch = std::vector<AgentMessage>;

Batch encode_chunks(const ChunkIds& ids, std::span<const uint8_t> bytes, std::size_t first_seq) {
  Batch batch;
  batch.reserve(kChunksPerBatch);
  for (std::size_t at = 0, seq = first_seq; at < bytes.size(); at += kDownloadChunkBytes, ++seq) {
    const auto piece = bytes.subspan(at, std::min(kDownloadChunkBytes, bytes.size() - at));
    batch.emplace_back(agent_msg::FileDownloadChunk{ids.device_id, ids.session_id, ids.transfer_id,
                                                    static_cast<uint32_t>(seq), wire::base64_encode(piece),
                                                    Envelope::now()});
  }
  return batch;
}

// The chunks of batch `index`, read (watched for a stalled read) and encoded on the pool.
asio::awaitable<Result<Batch>> make_batch(async::BlockingPool::executor_type blocking,
                                          std::shared_ptr<DownloadSource> source, std::shared_ptr<const ChunkIds> ids,
                                          std::size_t index, DownloadTimings timings) {
  auto job = [source, ids, index](std::atomic<uint64_t>& progress) -> Result<Batch> {
    auto bytes = source->batch(index, progress);
    if (!bytes) return fail(std::move(bytes.error()));
    return encode_chunks(*ids, *bytes, index * kChunksPerBatch);
  };
  if (!source->file.valid()) {
    std::atomic<uint64_t> ignored{0};
    co_return co_await async::run_blocking(blocking, [&] { return job(ignored); });
  }
  std::string path = source->path;
  co_return co_await run_watched<Batch>(blocking, std::move(job), std::move(path), timings.stalled_load);
}

asio::awaitable<void> send_all(Batch& batch, OutboundSender& outbound) {
  for (auto& chunk : batch) (void)co_await outbound.send(std::move(chunk));
  batch.clear();
}

// Sends `first` and the batches after it; a batch that cannot be read stops the chunks there.
asio::awaitable<Result<Unit>> send_chunks(async::BlockingPool::executor_type blocking,
                                          const std::shared_ptr<DownloadSource>& source,
                                          const std::shared_ptr<const ChunkIds>& ids, Batch first,
                                          OutboundSender& outbound, DownloadTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  const uint64_t batches = (source->total + kBatchBytes - 1) / kBatchBytes;
  Batch batch = std::move(first);
  for (std::size_t next = 1; next < batches; ++next) {
    // Named steps (the co_await rule of async/runtime.h).
    auto making = make_batch(blocking, source, ids, next, timings);
    auto sending = send_all(batch, outbound);
    auto both = std::move(making) && std::move(sending);
    Result<Batch> made = co_await std::move(both);
    if (!made) co_return fail(std::move(made.error()));
    batch = std::move(*made);
  }
  co_await send_all(batch, outbound);
  co_return Unit{};
}

}  // namespace

asio::awaitable<Result<HeldPayload>> load_download(async::BlockingPool::executor_type blocking,
                                                   std::string remote_path, bool as_archive, DownloadTimings timings) {
  auto got = co_await load_permitted<DownloadPayload>(blocking, std::move(remote_path), as_archive, timings, load_source);
  if (!got) co_return fail(std::move(got.error()));
  co_return HeldPayload{std::move(got->loaded), std::move(got->permit)};
}

asio::awaitable<void> file_download_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                         std::string session_id, std::string transfer_id, std::string remote_path,
                                         bool as_archive, OutboundSender outbound, DownloadTimings timings) {
  const auto ids = std::make_shared<const ChunkIds>(ChunkIds{device_id, session_id, transfer_id});
  // A large file is only opened here, and read as its chunks go out.
  auto opened = co_await load_permitted<std::shared_ptr<DownloadSource>>(blocking, remote_path, as_archive, timings,
                                                                         open_source);
  // The first batch is read before the start goes out, so a file that cannot be read at all fails
  // before the server is told a size.
  Batch first;
  if (opened) {
    auto made = co_await make_batch(blocking, opened->loaded, ids, 0, timings);
    if (made) first = std::move(*made);
    else opened = fail(std::move(made.error()));
  }
  const bool opened_ok = opened.has_value();
  const std::string name = opened_ok ? opened->loaded->name : download_name(remote_path);
  const uint64_t total = opened_ok ? opened->loaded->total : 0;
  AgentMessage start = agent_msg::FileDownloadStart{device_id, session_id, transfer_id, remote_path, name, total,
                                                    Envelope::now()};
  (void)co_await outbound.send(std::move(start));
  Result<Unit> sent = opened_ok ? Result<Unit>(Unit{}) : fail(std::move(opened.error()));
  if (opened_ok) sent = co_await send_chunks(blocking, opened->loaded, ids, std::move(first), outbound, timings);
  const bool success = sent.has_value();
  const std::string message = success ? fmt::format("OK ({} bytes)", total) : sent.error().full();
  AgentMessage end = agent_msg::FileDownloadEnd{device_id, session_id, transfer_id, success, message, Envelope::now()};
  (void)co_await outbound.send(std::move(end));

  agent_msg::FileDownloadResult result{device_id, session_id, transfer_id, remote_path, name, "", success, message,
                                       Envelope::now()};
  if (success && total > kLegacyDownloadResultBytes) {
    result.success = false;
    result.message = fmt::format("file exceeds the {} MiB legacy download cap; reload the web client",
                                 kLegacyDownloadResultBytes / 1048576);
  } else if (success) {
    result.data_base64 = wire::base64_encode(opened->loaded->payload);
  }
  opened = fail("sent");  // the payload and its permit go before the last send waits for room
  AgentMessage last = std::move(result);
  (void)co_await outbound.send(std::move(last));
  // The payload and its texts are freed: their pages go back while the daemon idles.
  asio::post(blocking, [] { heap::return_free_heap(); });
}

}  // namespace jorv::files
