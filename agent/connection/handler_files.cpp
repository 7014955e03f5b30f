// The handler's file arms: uploads (whole and chunked), downloads, browsing and the remote-file
// sessions of a remote-desktop helper.

#include "agent/connection/handler_arms.h"

namespace jorv::handler {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> upload_not_built(HandlerContext& ctx, const std::string& session_id,
                                       const std::string& transfer_id, std::string_view kind) {
  warn_not_built(kind, "file transfer");
  AgentMessage result = agent_msg::FileTransferResult{ctx.config.device_id, session_id, transfer_id, transfer_id, false,
                                                      not_built_message("file transfer"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

}  // namespace

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferStart& m) {
  return upload_not_built(ctx, m.session_id, m.transfer_id, "file_transfer_start");
}
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferChunk& m) {
  return upload_not_built(ctx, m.session_id, m.transfer_id, "file_transfer_chunk");
}
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferEnd& m) {
  return upload_not_built(ctx, m.session_id, m.transfer_id, "file_transfer_end");
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferRequest& m) {
  warn_not_built("file_transfer_request", "file transfer");
  AgentMessage result = agent_msg::FileTransferResult{ctx.config.device_id, m.session_id, std::nullopt, m.name, false,
                                                      not_built_message("file transfer"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileDownloadRequest& m) {
  warn_not_built("file_download_request", "file download");
  AgentMessage result = agent_msg::FileDownloadResult{ctx.config.device_id, m.session_id, std::nullopt, m.remote_path, "",
                                                      "", false, not_built_message("file download"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFsList& m) {
  warn_not_built("remote_fs_list", "remote files");
  AgentMessage result = agent_msg::RemoteFsListResult{ctx.config.device_id, m.session_id, m.path, {}, false,
                                                      not_built_message("remote files"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFsMkdir& m) {
  warn_not_built("remote_fs_mkdir", "remote files");
  AgentMessage result = agent_msg::RemoteFsMkdirResult{ctx.config.device_id, m.session_id, m.path, false,
                                                       not_built_message("remote files"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext&, const server_msg::RemoteFilesRequest& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::RemoteFilesClose& m) { return log_not_built(m); }

}  // namespace jorv::handler
