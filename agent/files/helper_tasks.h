#pragma once

// The file commands a remote helper serves in the console user's session, with that user's rights:
// one detached task per command, each calling the same worker as the daemon and putting exactly one
// result, without a transfer id, into the helper's writer queue. The helper's read loop starts them
// with `async::spawn_logged(executor, name, helper_..._task(...))`.
//
// The tasks run their file-system work on `blocking` and own everything they are given.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"

namespace jorv::files {

// For `file_transfer_request`: `file_transfer_result`.
boost::asio::awaitable<void> helper_upload_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                                std::string session_id, std::string name, std::string data_base64,
                                                std::optional<std::string> remote_dest_dir, OutboundSender writer);
// For `file_download_request`: one `file_download_result` carrying the whole payload.
boost::asio::awaitable<void> helper_download_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                                  std::string session_id, std::string remote_path, bool as_archive,
                                                  OutboundSender writer);
// For `remote_fs_list`: `remote_fs_list_result`.
boost::asio::awaitable<void> helper_list_dir_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                                  std::string session_id, std::string path, OutboundSender writer);
// For `remote_fs_mkdir`: `remote_fs_mkdir_result`.
boost::asio::awaitable<void> helper_mkdir_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                               std::string session_id, std::string path, OutboundSender writer);

}  // namespace jorv::files
