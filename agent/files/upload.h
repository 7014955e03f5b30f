#pragma once

// Uploads from the operator: a whole file in one message (`write_upload`, `write_named_upload`,
// `upload_task`) or a chunked transfer (`prepare_chunked_upload`, `write_upload_chunk`,
// `finish_chunked_upload`) whose state the connection keeps in its `uploads` map.
//
// Every upload goes through a temporary file created exclusively, without following links, in the
// target's folder (".jorv-upload-{transfer id, or 16 random hex digits}.part", so that every name
// the file system takes works), and is renamed onto the target: a link at the target is replaced,
// never written through. Folders below a destination folder are walked by descriptor without
// following links. An upload over a regular file gives the new file that file's owner, group and
// mode, and keeps it private until then.
//
// The coroutines run their file-system work on `blocking` (a lane of the pool) and may be awaited
// from any executor. A `ChunkedUpload` is used by one coroutine at a time (the map's lock). A chunk
// is checked and decoded on the awaiting thread and written behind it, in order, on the pool, so
// the connection reads the next chunk meanwhile; a write that fails is reported by the next chunk
// or by the finish.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"
#include "agent/base/io.h"
#include "agent/files/paths.h"
#include "agent/files/upload_registry.h"
#include "agent/logging/log_targets.h"
#include "shared/error.h"

namespace jorv {

struct ChunkedUpload {
  std::filesystem::path temp_path;
  std::filesystem::path target_path;
  Fd folder;  // the target's folder: the temp file is made and renamed relative to it
  std::string temp_name;
  std::string target_name;
  uint64_t total_bytes = 0;
  uint64_t received_bytes = 0;
  uint32_t chunks_received = 0;
  // The temp file, open for writing, and the checked chunks on their way into it (upload.cpp).
  struct Writes;
  std::shared_ptr<Writes> writes;

  ChunkedUpload() = default;
  ChunkedUpload(ChunkedUpload&&) = default;
  ChunkedUpload& operator=(ChunkedUpload&&) = default;
  // An upload dropped without being finished leaves no temp file behind.
  ~ChunkedUpload();
};

}  // namespace jorv

namespace jorv::files {

using BlockingExecutor = async::BlockingPool::executor_type;

boost::asio::awaitable<Result<std::filesystem::path>> write_upload(BlockingExecutor blocking, std::string name,
                                                                   std::string data_base64);
boost::asio::awaitable<Result<std::filesystem::path>> write_named_upload(BlockingExecutor blocking,
                                                                         std::string dest_dir, std::string name,
                                                                         std::string data_base64);

// The log line of an upload's result, as the process that serves it words it.
struct UploadLog {
  std::string_view target;
  std::string_view message;
};
inline constexpr UploadLog kDaemonUploadLog{kFilesTarget, "file transfer result"};
inline constexpr UploadLog kHelperUploadLog{kRemoteHelperTarget, "helper file transfer result"};

// One single-message upload (to `dest_dir`, else the default folder), reported as
// `file_transfer_result` without a transfer id.
boost::asio::awaitable<void> upload_task(BlockingExecutor blocking, std::string device_id, std::string session_id,
                                         std::string name, std::string data_base64,
                                         std::optional<std::string> dest_dir, OutboundSender outbound,
                                         UploadLog log = kDaemonUploadLog);

boost::asio::awaitable<Result<std::shared_ptr<ChunkedUpload>>> prepare_chunked_upload(
    BlockingExecutor blocking, std::optional<std::string> dest_dir, std::string name, std::string transfer_id,
    uint64_t total_bytes);
boost::asio::awaitable<Result<>> write_upload_chunk(BlockingExecutor blocking, ChunkedUpload& upload, uint32_t seq,
                                                    std::string data_base64);
// Consumes the upload: moved into place on success with every declared byte, removed otherwise.
boost::asio::awaitable<Result<std::filesystem::path>> finish_chunked_upload(BlockingExecutor blocking,
                                                                            std::shared_ptr<ChunkedUpload> upload,
                                                                            bool success);

// The same steps without the pool, for callers already on a blocking thread.
namespace blocking_steps {
Result<std::filesystem::path> write_upload(const std::string& name, const std::string& data_base64);
Result<std::filesystem::path> write_named_upload(const std::string& dest_dir, const std::string& name,
                                                 const std::string& data_base64);
}  // namespace blocking_steps

}  // namespace jorv::files
