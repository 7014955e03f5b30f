#pragma once

// Downloads to the operator: a regular file of at most 50 MiB, or a folder zipped in memory under
// the same limit, sent as start, 49,152-byte chunks and end, then once more whole (up to 4 MiB)
// for older web clients.
//
// Only regular files are read: the type is checked before opening and again on the open file,
// which is opened without blocking. A folder's archive and a file of at most 4 MiB are loaded
// whole (a file to at most the limit plus one byte, whatever its size said); a larger file is
// read as its chunks go out, a batch ahead of the connection, and only up to the size it had when
// opened, which the start announced: a file that grows is sent as it was, one that shrinks ends
// the download as failed. The path is checked before anything waits, so a request that fails its
// checks is answered at once. At most two downloads of this process load or send at a time: a
// download holds its permit from the start of the read until its data is gone; the others wait in
// order. A read that makes no progress for `DownloadTimings::stalled_load` (a dead network mount)
// fails, giving its permit back; its blocked thread keeps its buffer until the system call
// returns.
//
// The coroutines run their file-system work on `blocking` and may be awaited from any executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"
#include "shared/error.h"

namespace jorv::files {

struct DownloadPayload {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Durations of a download; tests shrink them.
struct DownloadTimings {
  // A load (a file read, or a whole folder zipped) or a streamed file's read that shows no
  // progress for this long fails.
  std::chrono::steady_clock::duration stalled_load = std::chrono::minutes(2);
};

// Blocking: the path checked, then the file read or the folder zipped.
Result<DownloadPayload> read_download_payload_blocking(const std::string& remote_path, bool as_archive);

boost::asio::awaitable<Result<DownloadPayload>> read_download_payload(async::BlockingPool::executor_type blocking,
                                                                      std::string remote_path, bool as_archive);

// Held while a payload is loaded or sent: at most two at a time in this process, handed out in the
// order they were asked for. Releasing (or dropping) it gives the next waiter its turn.
class PayloadPermit {
 public:
  static boost::asio::awaitable<PayloadPermit> acquire();
  PayloadPermit(PayloadPermit&&) = default;
  PayloadPermit& operator=(PayloadPermit&&) = default;
  void release() { held_.reset(); }

 private:
  struct Impl;
  explicit PayloadPermit(std::shared_ptr<void> held) : held_(std::move(held)) {}
  std::shared_ptr<void> held_;
};

// A loaded payload and the permit that counts it.
struct HeldPayload {
  DownloadPayload payload;
  PayloadPermit permit;
};

// The path checked on `blocking` without a permit, then the payload loaded under one, watched for
// a stalled read. Errors are those of `read_download_payload`, and "reading {}" over "no progress
// for {} s" for a load that stalled.
boost::asio::awaitable<Result<HeldPayload>> load_download(async::BlockingPool::executor_type blocking,
                                                          std::string remote_path, bool as_archive,
                                                          DownloadTimings timings = {});

// Sends start, chunks, end and result on `outbound`; failed sends are ignored.
boost::asio::awaitable<void> file_download_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                                std::string session_id, std::string transfer_id,
                                                std::string remote_path, bool as_archive, OutboundSender outbound,
                                                DownloadTimings timings = {});

}  // namespace jorv::files
