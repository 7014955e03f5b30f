#pragma once

// Downloads to the operator: a regular file of at most 50 MiB, or a folder zipped in memory under
// the same limit, sent as start, 49,152-byte chunks and end, then once more whole (up to 4 MiB)
// for older web clients.
//
// Only regular files are read: the type is checked before opening and again on the open file,
// which is opened without blocking, and at most the limit plus one byte is read whatever the size
// said. At most two downloads of this process hold a payload at a time; the others wait.
//
// The coroutines run their file-system work on `blocking` and may be awaited from any executor.

#include <cstdint>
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

// Blocking: the path checked, then the file read or the folder zipped.
Result<DownloadPayload> read_download_payload_blocking(const std::string& remote_path, bool as_archive);

boost::asio::awaitable<Result<DownloadPayload>> read_download_payload(async::BlockingPool::executor_type blocking,
                                                                      std::string remote_path, bool as_archive);

// Sends start, chunks, end and result on `outbound`; failed sends are ignored.
boost::asio::awaitable<void> file_download_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                                std::string session_id, std::string transfer_id,
                                                std::string remote_path, bool as_archive, OutboundSender outbound);

// Held while a payload is in memory: at most two at a time in this process.
class PayloadPermit {
 public:
  static boost::asio::awaitable<PayloadPermit> acquire();
  PayloadPermit(PayloadPermit&&) = default;
  PayloadPermit& operator=(PayloadPermit&&) = default;

 private:
  struct Impl;
  explicit PayloadPermit(std::shared_ptr<void> held) : held_(std::move(held)) {}
  std::shared_ptr<void> held_;
};

}  // namespace jorv::files
