// The remote helper's file tasks: the daemon's workers, answered in one message each.

#include "agent/files/helper_tasks.h"

#include <fmt/format.h>

#include "agent/files/browse.h"
#include "agent/files/download.h"
#include "agent/files/paths.h"
#include "agent/files/upload.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "shared/wire/base64.h"

namespace jorv::files {

namespace asio = boost::asio;
using BlockingExecutor = async::BlockingPool::executor_type;

// Sends nothing itself: every argument, `writer` included, moves into `upload_task`, so the answer
// comes from there. `kHelperUploadLog` is the one thing chosen here.
asio::awaitable<void> helper_upload_task(BlockingExecutor blocking, std::string device_id, std::string session_id,
                                         std::string name, std::string data_base64,
                                         std::optional<std::string> remote_dest_dir, OutboundSender writer) {
  co_await upload_task(blocking, std::move(device_id), std::move(session_id), std::move(name), std::move(data_base64),
                       std::move(remote_dest_dir), std::move(writer), kHelperUploadLog);
}

asio::awaitable<void> helper_download_task(BlockingExecutor blocking, std::string device_id, std::string session_id,
                                           std::string remote_path, bool as_archive, OutboundSender writer) {
  // `remote_path` is copied, not moved, because the result, the fallback name and the log line
  // below still read it.
  auto payload = co_await load_download(blocking, remote_path, as_archive);
  // Success is fixed here from `payload`, since `payload` is overwritten below even when the load
  // worked. The transfer id stays empty.
  agent_msg::FileDownloadResult result{std::move(device_id), std::move(session_id), std::nullopt, remote_path, "", "",
                                       payload.has_value(), "", Envelope::now()};
  if (payload) {
    result.name = std::move(payload->payload.name);
    result.message = fmt::format("OK ({} bytes)", payload->payload.bytes.size());
    result.data_base64 = wire::base64_encode(payload->payload.bytes);
    // Drops the raw bytes and their permit before the send can wait for room in the queue, so
    // another download may start. At the 50 MiB limit the base64 text alone is about 67 MiB, and
    // the raw bytes would otherwise sit beside it.
    payload = fail("encoded");
  } else {
    // A failed load carries no name, so it is derived from the path that was asked for.
    result.name = download_name(remote_path);
    result.message = payload.error().full();
  }
  // Logged before `result` moves into the message. The session id is read from `result` because
  // the parameter was already moved from.
  log::info(kRemoteHelperTarget, "helper file download result",
            {log::kv("session_id", result.session_id), log::kv("remote_path", remote_path),
             log::kv("success", result.success), log::kv("message", result.message)});
  AgentMessage message = std::move(result);
  (void)co_await writer.send(std::move(message));
}

asio::awaitable<void> helper_list_dir_task(BlockingExecutor blocking, std::string device_id, std::string session_id,
                                           std::string path, OutboundSender writer) {
  co_await list_dir_task(blocking, std::move(device_id), std::move(session_id), std::move(path), std::move(writer));
}

asio::awaitable<void> helper_mkdir_task(BlockingExecutor blocking, std::string device_id, std::string session_id,
                                        std::string path, OutboundSender writer) {
  // `path` is needed again for the success text and the result, so it moves only in the last use.
  auto made = co_await make_remote_dir(blocking, path);
  const bool success = made.has_value();
  std::string text = success ? fmt::format("Created {}", path) : made.error().full();
  AgentMessage result = agent_msg::RemoteFsMkdirResult{std::move(device_id), std::move(session_id), std::move(path),
                                                       success, std::move(text), Envelope::now()};
  (void)co_await writer.send(std::move(result));
}

}  // namespace jorv::files
