// Writing uploads through a temporary file beside the target, whole or chunk by chunk.

#include "agent/files/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/async/bounded_queue.h"
#include "agent/base/heap.h"
#include "agent/base/io.h"
#include "agent/base/random.h"
#include "agent/files/paths.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "shared/wire/base64.h"

namespace jorv {

// Chunks handed over wait here for their write, each with one job posted to the strand, which
// takes the oldest: the jobs keep the order the chunks came in. A write that fails is kept, and
// the chunks after it are dropped.
struct ChunkedUpload::Writes {
  Writes(files::BlockingExecutor blocking, Fd temp_file)
      : strand(boost::asio::make_strand(blocking)), file(std::move(temp_file)) {
    auto [tx, rx] = async::make_bounded_queue<std::vector<uint8_t>>(kChunksAhead);
    handed = std::move(tx);
    waiting = std::move(rx);
  }
  // Decoded chunks handed over and not yet being written, at most: 3/4 MiB per upload.
  static constexpr std::size_t kChunksAhead = 16;

  boost::asio::strand<files::BlockingExecutor> strand;
  Fd file;
  async::Sender<std::vector<uint8_t>> handed;
  async::Receiver<std::vector<uint8_t>> waiting;
  std::mutex mutex;             // between the strand, which sets `failed`, and the awaiting thread
  std::optional<Error> failed;  // the first failed write
};

ChunkedUpload::~ChunkedUpload() {
  writes.reset();  // a write still queued goes to the unlinked file and closes it
  if (folder.valid() && !temp_name.empty()) ::unlinkat(folder.get(), temp_name.c_str(), 0);
}

}  // namespace jorv

namespace jorv::files {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(os_error_text(err)); }

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<std::vector<uint8_t>> decode(std::string_view text, std::string_view context) {
  auto bytes = wire::base64_decode(text);
  if (!bytes) return fail(Error(bytes.error()).context(std::string(context)));
  return std::move(*bytes);
}

// The folder itself is opened following links, as the server named it.
Result<Fd> open_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  return fd;
}

// Opens each folder of the "/"-joined `relative` below `base`, making the missing ones; a link on
// the way is an error, never followed.
Result<Fd> walk_folders(Fd base, std::string_view relative) {
  Fd current = std::move(base);
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string segment(relative.substr(start, end - start));
    start = end + 1;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current.get(), segment.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), segment.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
      fd = ::openat(current.get(), segment.c_str(), kFlags);
    }
    if (fd < 0) return fail(os_error(errno));
    current = Fd(fd);
  }
  return current;
}

Result<Fd> create_temp_file(int folder, const std::string& name, mode_t mode = 0666) {
  Fd fd(::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(os_error(errno));
  return fd;
}

// The temp file's name: of fixed length, so that every name the file system takes works as a
// target. `unique` is the transfer id of a chunked upload, random for a whole one.
std::string upload_temp_name(std::string_view unique) { return fmt::format(".jorv-upload-{}.part", unique); }

std::string random_hex() {
  std::array<uint8_t, 8> random{};
  os_random_fill(random);
  std::string hex;
  for (uint8_t b : random) hex += fmt::format("{:02x}", b);
  return hex;
}

// The temp file for `target_name`: over a regular file it stays private (0600) until it has that
// file's owner and mode; a new file gets 0666 less the umask. A target name too long for the
// folder fails here, before a byte is sent or written.
Result<Fd> create_temp_for(int folder, const std::string& temp_name, const std::string& target_name) {
  struct stat st {};
  const bool exists = ::fstatat(folder, target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno == ENAMETOOLONG) return fail(os_error(ENAMETOOLONG));
  return create_temp_file(folder, temp_name, exists && S_ISREG(st.st_mode) ? 0600 : 0666);
}

// Just before the rename: when `target_name` is a regular file, gives the temp file its owner,
// group and mode, as writing into that file would have kept them.
Result<> take_over_owner_and_mode(int file, int folder, const std::string& target_name) {
  struct stat replaced {};
  if (::fstatat(folder, target_name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(replaced.st_mode))
    return Unit{};
  struct stat now {};
  if (::fstat(file, &now) != 0) return fail(os_error(errno));
  if ((now.st_uid != replaced.st_uid || now.st_gid != replaced.st_gid) &&
      ::fchown(file, replaced.st_uid, replaced.st_gid) != 0)
    return fail(os_error(errno));
  // After the owner: a change of owner may clear the set-id bits.
  if (::fchmod(file, replaced.st_mode & 07777) != 0) return fail(os_error(errno));
  return Unit{};
}

// Writes `bytes` as `target_name` in `folder` through a fresh temp file renamed over the target.
Result<> replace_file(int folder, const std::string& target_name, std::span<const uint8_t> bytes) {
  const std::string temp_name = upload_temp_name(random_hex());
  auto file = create_temp_for(folder, temp_name, target_name);
  if (!file) return fail(std::move(file.error()));
  Result<> written = write_all(file->get(), as_text(bytes));
  if (written) written = take_over_owner_and_mode(file->get(), folder, target_name);
  if (written && ::close(file->release()) != 0) written = fail(os_error(errno));
  if (written && ::renameat(folder, temp_name.c_str(), folder, target_name.c_str()) != 0) written = fail(os_error(errno));
  if (!written) ::unlinkat(folder, temp_name.c_str(), 0);
  return written;
}

// The default folder, made when missing (it is the agent's own, so links on the way are followed).
Result<std::pair<fs::path, Fd>> open_default_folder() {
  fs::path folder = default_upload_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(os_error_text(ec.value())).context("creating destination directory"));
  auto fd = open_folder(folder);
  if (!fd) return fail(std::move(fd.error()).context("creating destination directory"));
  return std::pair{std::move(folder), std::move(*fd)};
}

// A destination folder as the server named it, and the relative name below it.
struct NamedTarget {
  fs::path target;
  fs::path parent;
  std::string relative;
};

Result<NamedTarget> check_named_target(const std::string& dest_dir, const std::string& name) {
  auto checked = validate_remote_path(dest_dir);
  if (!checked) return fail(std::move(checked.error()));
  struct stat st {};
  if (::stat(dest_dir.c_str(), &st) != 0) return fail(os_error(errno).context(fmt::format("stat destination dir {}", dest_dir)));
  if (!S_ISDIR(st.st_mode)) return fail("destination {} is not a directory", dest_dir);
  auto relative = validate_upload_name(name);
  if (!relative) return fail(std::move(relative.error()));
  NamedTarget out;
  out.target = fs::path(dest_dir) / *relative;
  out.parent = out.target.parent_path();
  out.relative = std::move(*relative);
  return out;
}

// Opens the target's parent below the destination folder, making the missing folders.
Result<Fd> open_named_parent(const std::string& dest_dir, const NamedTarget& t) {
  const std::size_t slash = t.relative.rfind('/');
  const std::string_view folders = slash == std::string::npos ? std::string_view() : std::string_view(t.relative).substr(0, slash);
  auto dest = open_folder(dest_dir);
  if (!dest) return fail(std::move(dest.error()).context(fmt::format("creating parent directories for {}", t.parent.string())));
  auto parent = walk_folders(std::move(*dest), folders);
  if (!parent) return fail(std::move(parent.error()).context(fmt::format("creating parent directories for {}", t.parent.string())));
  return parent;
}

// Where an upload goes, whole or chunked: in the destination folder the server named, or else in
// the default folder. Checked first without touching the disk, then opened.
struct CheckedTarget {
  std::optional<std::string> dest_dir;
  std::string name;
  std::optional<NamedTarget> named;  // with dest_dir
};

struct OpenTarget {
  fs::path path;
  Fd folder;  // the target's folder: its temp file is made and renamed relative to it
};

Result<CheckedTarget> check_target(const std::optional<std::string>& dest_dir, const std::string& name) {
  CheckedTarget out{dest_dir, name, std::nullopt};
  if (dest_dir) {
    auto named = check_named_target(*dest_dir, name);
    if (!named) return fail(std::move(named.error()));
    out.named = std::move(*named);
  } else if (name.find('\0') != std::string::npos) {
    return fail("upload name must not contain a NUL byte");
  }
  return out;
}

// Makes the missing folders on the way.
Result<OpenTarget> open_target(const CheckedTarget& checked) {
  if (checked.named) {
    auto parent = open_named_parent(*checked.dest_dir, *checked.named);
    if (!parent) return fail(std::move(parent.error()));
    return OpenTarget{checked.named->target, std::move(*parent)};
  }
  auto folder = open_default_folder();
  if (!folder) return fail(std::move(folder.error()));
  return OpenTarget{folder->first / upload_file_name(checked.name), std::move(folder->second)};
}

// A whole-file upload: the bytes are decoded before any folder is made.
Result<fs::path> write_whole_upload(const std::optional<std::string>& dest_dir, const std::string& name,
                                    const std::string& data_base64) {
  auto checked = check_target(dest_dir, name);
  if (!checked) return fail(std::move(checked.error()));
  auto bytes = decode(data_base64, "decoding file transfer base64");
  if (!bytes) return fail(std::move(bytes.error()));
  auto target = open_target(*checked);
  if (!target) return fail(std::move(target.error()));
  auto written = replace_file(target->folder.get(), target->path.filename().string(), *bytes);
  if (!written) return fail(std::move(written.error()).context(fmt::format("writing file to {}", target->path.string())));
  return std::move(target->path);
}

}  // namespace

namespace blocking_steps {

Result<fs::path> write_upload(const std::string& name, const std::string& data_base64) {
  return write_whole_upload(std::nullopt, name, data_base64);
}

Result<fs::path> write_named_upload(const std::string& dest_dir, const std::string& name,
                                    const std::string& data_base64) {
  return write_whole_upload(dest_dir, name, data_base64);
}

}  // namespace blocking_steps

asio::awaitable<Result<fs::path>> write_upload(BlockingExecutor blocking, std::string name, std::string data_base64) {
  co_return co_await async::run_blocking(blocking, [&] { return blocking_steps::write_upload(name, data_base64); });
}

asio::awaitable<Result<fs::path>> write_named_upload(BlockingExecutor blocking, std::string dest_dir, std::string name,
                                                     std::string data_base64) {
  co_return co_await async::run_blocking(
      blocking, [&] { return blocking_steps::write_named_upload(dest_dir, name, data_base64); });
}

asio::awaitable<void> upload_task(BlockingExecutor blocking, std::string device_id, std::string session_id,
                                  std::string name, std::string data_base64, std::optional<std::string> dest_dir,
                                  OutboundSender outbound, UploadLog log) {
  Result<fs::path> saved =
      co_await async::run_blocking(blocking, [&] { return write_whole_upload(dest_dir, name, data_base64); });
  std::string().swap(data_base64);  // not kept while the result waits for the queue
  const bool success = saved.has_value();
  std::string message = success ? fmt::format("Saved to {}", saved->string()) : saved.error().full();
  log::info(log.target, log.message,
            {log::kv("session_id", session_id), log::kv("name", name), log::kv("success", success),
             log::kv("message", message)});
  AgentMessage result = agent_msg::FileTransferResult{std::move(device_id), std::move(session_id), std::nullopt,
                                                      std::move(name), success, std::move(message), Envelope::now()};
  (void)co_await outbound.send(std::move(result));
}

namespace {

// On the upload's strand: writes the oldest chunk handed over.
void write_next_chunk(ChunkedUpload::Writes& writes) {
  auto bytes = writes.waiting.try_receive();
  if (!bytes || writes.failed) return;  // only the strand sets `failed`: read here without the lock
  auto written = write_all(writes.file.get(), as_text(*bytes));
  if (written) return;
  std::lock_guard lock(writes.mutex);
  writes.failed = std::move(written.error());
}

Result<std::shared_ptr<ChunkedUpload>> prepare_blocking(BlockingExecutor blocking,
                                                        const std::optional<std::string>& dest_dir,
                                                        const std::string& name, const std::string& transfer_id,
                                                        uint64_t total_bytes) {
  if (total_bytes > kMaxChunkedUploadBytes)
    return fail("file is {} MiB which exceeds the chunked transfer cap", mib_text(total_bytes));
  auto checked = check_target(dest_dir, name);
  if (!checked) return fail(std::move(checked.error()));
  auto target = open_target(*checked);
  if (!target) return fail(std::move(target.error()));
  auto upload = std::make_shared<ChunkedUpload>();
  upload->total_bytes = total_bytes;
  upload->target_path = std::move(target->path);
  upload->folder = std::move(target->folder);
  upload->target_name = upload->target_path.filename().string();
  const std::string temp_name = upload_temp_name(transfer_id);
  upload->temp_path = upload->target_path.parent_path() / temp_name;
  if (transfer_id.find('/') != std::string::npos || transfer_id.find('\0') != std::string::npos)
    return fail(Error("the transfer id is not a plain name").context(fmt::format("creating temp file {}", upload->temp_path.string())));
  auto file = create_temp_for(upload->folder.get(), temp_name, upload->target_name);
  if (!file) return fail(std::move(file.error()).context(fmt::format("creating temp file {}", upload->temp_path.string())));
  upload->writes = std::make_shared<ChunkedUpload::Writes>(blocking, std::move(*file));
  upload->temp_name = temp_name;
  return upload;
}

// On the awaiting thread: the chunk checked and decoded, and counted as received.
Result<std::vector<uint8_t>> take_chunk(ChunkedUpload& upload, uint32_t seq, const std::string& data_base64) {
  if (seq != upload.chunks_received)
    return fail("expected chunk sequence {} but got {}", upload.chunks_received, seq);
  // A full chunk's base64 is 65,536 characters: anything longer is refused before it is decoded.
  if (data_base64.size() > kMaxUploadChunkBase64) return fail("file chunk exceeds the configured chunk cap");
  auto bytes = decode(data_base64, "decoding file transfer chunk");
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() > kMaxUploadChunkBytes) return fail("file chunk exceeds the configured chunk cap");
  const uint64_t size = bytes->size();
  const uint64_t after = upload.received_bytes > UINT64_MAX - size ? UINT64_MAX : upload.received_bytes + size;
  if (after > upload.total_bytes) return fail("chunk exceeds declared file size");
  const auto context = [&] { return fmt::format("writing chunk to {}", upload.temp_path.string()); };
  if (!upload.writes->file.valid()) return fail(Error("the file is closed").context(context()));
  {
    std::lock_guard lock(upload.writes->mutex);
    if (upload.writes->failed) return fail(Error(*upload.writes->failed).context(context()));
  }
  upload.received_bytes = after;
  upload.chunks_received += 1;
  return std::move(*bytes);
}

// On the upload's strand, after every chunk handed over was written.
Result<fs::path> finish_blocking(ChunkedUpload& upload, bool success) {
  const int folder = upload.folder.get();
  auto discard = [&] {
    if (!upload.temp_name.empty()) ::unlinkat(folder, upload.temp_name.c_str(), 0);
    upload.temp_name.clear();
  };
  auto& writes = *upload.writes;
  if (std::lock_guard lock(writes.mutex); writes.failed) {
    discard();
    return fail(Error(*writes.failed).context(fmt::format("writing chunk to {}", upload.temp_path.string())));
  }
  // While the file is open: the owner and mode of the file it is to replace.
  if (success && upload.received_bytes == upload.total_bytes && writes.file.valid()) {
    if (auto taken = take_over_owner_and_mode(writes.file.get(), folder, upload.target_name); !taken) {
      discard();
      return fail(std::move(taken.error()).context(fmt::format("moving {} into place", upload.target_path.string())));
    }
  }
  // Writes are synchronous, so a late write error can only surface as the close fails.
  if (writes.file.valid() && ::close(writes.file.release()) != 0) {
    const int err = errno;
    discard();
    return fail(os_error(err).context(fmt::format("writing chunk to {}", upload.temp_path.string())));
  }
  if (!success) {
    discard();
    return fail("transfer aborted");
  }
  if (upload.received_bytes != upload.total_bytes) {
    discard();
    return fail("received {} bytes but declared {} bytes", upload.received_bytes, upload.total_bytes);
  }
  if (::renameat(folder, upload.temp_name.c_str(), folder, upload.target_name.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(os_error(err).context(fmt::format("moving {} into place", upload.target_path.string())));
  }
  upload.temp_name.clear();
  return upload.target_path;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ChunkedUpload>>> prepare_chunked_upload(BlockingExecutor blocking,
                                                                              std::optional<std::string> dest_dir,
                                                                              std::string name,
                                                                              std::string transfer_id,
                                                                              uint64_t total_bytes) {
  co_return co_await async::run_blocking(
      blocking, [&] { return prepare_blocking(blocking, dest_dir, name, transfer_id, total_bytes); });
}

asio::awaitable<Result<>> write_upload_chunk(BlockingExecutor /*the upload's own strand writes*/,
                                             ChunkedUpload& upload, uint32_t seq, std::string data_base64) {
  auto bytes = take_chunk(upload, seq, data_base64);
  if (!bytes) co_return fail(std::move(bytes.error()));
  auto writes = upload.writes;
  std::vector<uint8_t> chunk = std::move(*bytes);
  // Waits while the writes are many chunks behind: a slow disk slows the sender down.
  auto handed = co_await writes->handed.send(std::move(chunk));
  if (!handed) co_return fail("the upload's writer is gone");
  asio::post(writes->strand, [writes] { write_next_chunk(*writes); });
  co_return Unit{};
}

asio::awaitable<Result<fs::path>> finish_chunked_upload(BlockingExecutor blocking,
                                                        std::shared_ptr<ChunkedUpload> upload, bool success) {
  auto result = co_await async::run_blocking(upload->writes->strand, [&] { return finish_blocking(*upload, success); });
  // Dropped here, on the caller's executor, with nothing left for its destructor to remove.
  upload.reset();
  // The chunks' buffers are free now: their pages go back while the daemon idles.
  asio::post(blocking, [] { heap::return_free_heap(); });
  co_return result;
}

}  // namespace jorv::files
