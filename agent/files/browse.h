#pragma once

// Browsing for the operator's file manager: the roots, one folder's entries (folders first, then
// by lower-cased name), and folder creation with its parents.
//
// `remote_fs_roots` and the blocking steps run on any thread; the coroutines run their
// file-system work on `blocking` and may be awaited from any executor.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"
#include "shared/error.h"
#include "shared/records/file_entries.h"

namespace jorv::files {

// "/" and the agent user's home folder (HOME, else the password database), unless that is "/".
std::vector<std::string> remote_fs_roots();

// Full Unicode lower case of UTF-8 text, for the listing order. Where the system cannot lower-case
// it (its Unicode library missing), only ASCII letters are lowered, with one warning per process:
// the listing still works and only names with other letters may sort differently.
std::string unicode_lower(std::string_view utf8);
// `unicode_lower` given the platform's answer for `utf8`.
std::string lowered_or_ascii(std::string_view utf8, Result<std::string> lowered);
// Folders first, then by `unicode_lower` of the name compared as bytes; stable.
void sort_entries(std::vector<RemoteFsEntry>& entries);

Result<std::vector<RemoteFsEntry>> list_remote_dir_blocking(const std::string& path);
Result<> make_remote_dir_blocking(const std::string& path);

boost::asio::awaitable<Result<std::vector<RemoteFsEntry>>> list_remote_dir(async::BlockingPool::executor_type blocking,
                                                                           std::string path);
boost::asio::awaitable<Result<>> make_remote_dir(async::BlockingPool::executor_type blocking, std::string path);

// Run one operation and send its report on `outbound`.
boost::asio::awaitable<void> list_dir_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                           std::string session_id, std::string path, OutboundSender outbound);
boost::asio::awaitable<void> mkdir_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                        std::string session_id, std::string path, OutboundSender outbound);

}  // namespace jorv::files
