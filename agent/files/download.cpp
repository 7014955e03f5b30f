// Loading a download's payload and sending it in chunks, then whole for older clients.

#include "agent/files/download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agent/async/async_mutex.h"
#include "agent/async/blocking.h"
#include "agent/files/paths.h"
#include "agent/files/zip_archive.h"
#include "agent/process/child.h"
#include "shared/wire/base64.h"

namespace jorv::files {

namespace asio = boost::asio;
using process::Fd;
using process::os_error_text;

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

Result<std::vector<uint8_t>> read_regular_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno).context(fmt::format("reading {}", path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno).context(fmt::format("reading {}", path)));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", path);
  // The size is a hint: the file may grow while it is read, so the read stops one byte past the
  // limit. The bytes land in the payload itself, which grows only for a file that grows.
  const uint64_t hint = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kMaxDownloadBytes);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(hint) + 1);
  advise_large_pages(bytes);
  bytes.resize(static_cast<std::size_t>(hint) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(std::min(2 * bytes.size() + kReadGrowth, kMaxDownloadBytes + 1));
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno).context(fmt::format("reading {}", path)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > kMaxDownloadBytes) return fail(too_large(filled));
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

Result<DownloadPayload> read_download_payload_blocking(const std::string& remote_path, bool as_archive) {
  auto checked = validate_remote_path(remote_path);
  if (!checked) return fail(std::move(checked.error()));
  struct stat st {};
  if (::stat(remote_path.c_str(), &st) != 0) return fail(os_error(errno).context(fmt::format("stat {}", remote_path)));
  DownloadPayload payload{download_name(remote_path), {}};
  if (S_ISDIR(st.st_mode)) {
    if (!as_archive) return fail("{} is a directory; request it as an archive to download it", remote_path);
    Result<std::vector<uint8_t>> archive = fail("zip task panicked");
    try {
      archive = zip_directory(remote_path);
    } catch (...) {
      return fail("zip task panicked");
    }
    if (!archive) return fail(std::move(archive.error()));
    payload.name += ".zip";
    payload.bytes = std::move(*archive);
    return payload;
  }
  // Opening a FIFO would block and a device may never end: only regular files are opened.
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", remote_path);
  if (static_cast<uint64_t>(st.st_size) > kMaxDownloadBytes) return fail(too_large(static_cast<uint64_t>(st.st_size)));
  auto bytes = read_regular_file(remote_path);
  if (!bytes) return fail(std::move(bytes.error()));
  payload.bytes = std::move(*bytes);
  return payload;
}

asio::awaitable<Result<DownloadPayload>> read_download_payload(async::BlockingPool::executor_type blocking,
                                                               std::string remote_path, bool as_archive) {
  co_return co_await async::run_blocking(blocking,
                                         [&] { return read_download_payload_blocking(remote_path, as_archive); });
}

struct PayloadPermit::Impl {
  static constexpr std::size_t kPermits = 2;
  std::array<async::AsyncMutex, kPermits> slots;
  std::atomic<std::size_t> next{0};
  static Impl& instance() {
    static Impl impl;
    return impl;
  }
};

asio::awaitable<PayloadPermit> PayloadPermit::acquire() {
  auto& impl = Impl::instance();
  for (auto& slot : impl.slots) {
    auto guard = slot.try_lock();
    if (guard.owns_lock()) co_return PayloadPermit(std::make_shared<async::AsyncMutex::Guard>(std::move(guard)));
  }
  // Both are taken: queue on one of them in turn.
  auto& slot = impl.slots[impl.next.fetch_add(1) % Impl::kPermits];
  auto guard = co_await slot.lock();
  co_return PayloadPermit(std::make_shared<async::AsyncMutex::Guard>(std::move(guard)));
}

namespace {

struct ChunkIds {
  const std::string& device_id;
  const std::string& session_id;
  const std::string& transfer_id;
};

// Chunks encoded by one pool job: the pool encodes the next batch while the I/O thread sends this
// one, so the base64 text is never made on the thread that also writes the connection.
constexpr std::size_t kChunksPerBatch = 16;

std::vector<AgentMessage> encode_chunks(const ChunkIds& ids, std::span<const uint8_t> bytes, std::size_t first) {
  std::vector<AgentMessage> batch;
  batch.reserve(kChunksPerBatch);
  for (std::size_t seq = first; seq < first + kChunksPerBatch && seq * kDownloadChunkBytes < bytes.size(); ++seq) {
    const auto piece = bytes.subspan(seq * kDownloadChunkBytes).first(
        std::min(kDownloadChunkBytes, bytes.size() - seq * kDownloadChunkBytes));
    batch.emplace_back(agent_msg::FileDownloadChunk{ids.device_id, ids.session_id, ids.transfer_id,
                                                    static_cast<uint32_t>(seq), wire::base64_encode(piece),
                                                    Envelope::now()});
  }
  return batch;
}

asio::awaitable<void> send_all(std::vector<AgentMessage>& batch, OutboundSender& outbound) {
  for (auto& chunk : batch) (void)co_await outbound.send(std::move(chunk));
  batch.clear();
}

asio::awaitable<void> send_chunks(async::BlockingPool::executor_type blocking, const ChunkIds& ids,
                                  std::span<const uint8_t> bytes, OutboundSender& outbound) {
  using namespace asio::experimental::awaitable_operators;
  auto encode = [&](std::size_t first) {
    return async::run_blocking(blocking, [&ids, bytes, first] { return encode_chunks(ids, bytes, first); });
  };
  std::vector<AgentMessage> batch = co_await encode(0);
  for (std::size_t next = kChunksPerBatch; next * kDownloadChunkBytes < bytes.size(); next += kChunksPerBatch) {
    // Named steps: GCC 12 destroys a non-trivial temporary inside a co_await expression twice.
    auto encoding = encode(next);
    auto sending = send_all(batch, outbound);
    auto both = std::move(encoding) && std::move(sending);
    batch = co_await std::move(both);
  }
  co_await send_all(batch, outbound);
}

}  // namespace

asio::awaitable<void> file_download_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                         std::string session_id, std::string transfer_id, std::string remote_path,
                                         bool as_archive, OutboundSender outbound) {
  PayloadPermit permit = co_await PayloadPermit::acquire();
  Result<DownloadPayload> payload = co_await read_download_payload(blocking, remote_path, as_archive);
  const bool success = payload.has_value();
  const std::string name = success ? payload->name : download_name(remote_path);
  const uint64_t total = success ? payload->bytes.size() : 0;
  const std::string message = success ? fmt::format("OK ({} bytes)", total) : payload.error().full();

  AgentMessage start = agent_msg::FileDownloadStart{device_id, session_id, transfer_id, remote_path, name, total,
                                                    Envelope::now()};
  (void)co_await outbound.send(std::move(start));
  if (success) {
    const ChunkIds ids{device_id, session_id, transfer_id};
    co_await send_chunks(blocking, ids, payload->bytes, outbound);
  }
  AgentMessage end = agent_msg::FileDownloadEnd{device_id, session_id, transfer_id, success, message, Envelope::now()};
  (void)co_await outbound.send(std::move(end));

  agent_msg::FileDownloadResult result{device_id, session_id, transfer_id, remote_path, name, "", success, message,
                                       Envelope::now()};
  if (success && total > kLegacyDownloadResultBytes) {
    result.success = false;
    result.message = fmt::format("file exceeds the {} MiB legacy download cap; reload the web client",
                                 kLegacyDownloadResultBytes / 1048576);
  } else if (success) {
    result.data_base64 = wire::base64_encode(payload->bytes);
  }
  payload = fail("sent");  // the payload goes before the last send waits for room
  AgentMessage last = std::move(result);
  (void)co_await outbound.send(std::move(last));
}

}  // namespace jorv::files
