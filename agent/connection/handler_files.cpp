// The handler's file arms: uploads (whole and chunked), downloads, browsing and the remote-file
// sessions of a remote-desktop helper.

#include <fmt/format.h>

#include "agent/async/spawn.h"
#include "agent/base/random.h"
#include "agent/connection/handler_arms.h"
#include "agent/files/browse.h"
#include "agent/files/download.h"
#include "agent/files/paths.h"
#include "agent/files/upload.h"
#include "agent/remote/daemon/helper_kill_timer.h"
#include "agent/remote/daemon/helper_send.h"
#include "shared/wire/utf8.h"

namespace jorv::handler {

namespace asio = boost::asio;

namespace {

// Queues `m` to the helper serving its session; false when none does. A helper that takes nothing
// for the send limit is cut off like in the remote-desktop arms, and the command dropped.
template <class M>
asio::awaitable<bool> routed_to_helper(HandlerContext& ctx, const M& m) {
  // The send consumes its message, so it gets a copy. On false the caller goes on to serve the
  // request itself from the untouched `m`.
  ServerMessage forwarded = m;
  co_return co_await queue_to_registered_helper(*ctx.registry.helpers, m.session_id, std::move(forwarded),
                                                ctx.timings.remote_helper.send_limit, ctx.timings.helper_kill_delay);
}

// Views only, so a caller may pass literals (the co_await rule of async/runtime.h).
asio::awaitable<void> transfer_result(HandlerContext& ctx, std::string_view session_id, std::string_view transfer_id,
                                      std::string_view name, bool success, std::string_view message) {
  AgentMessage result =
      agent_msg::FileTransferResult{ctx.config.device_id, std::string(session_id), std::string(transfer_id),
                                    std::string(name), success, std::string(message), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

}  // namespace

// Opens a chunked upload by putting a prepared entry into the uploads map under its transfer_id,
// where the chunk and end arms look it up. A start that succeeds sends no reply; the server hears
// of the outcome from a failing chunk or from the end message.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferStart& m) {
  // Checked first, so a malformed id is neither used as a map key nor passed on to the preparation
  // of the upload.
  if (!files::is_uuid_text(m.transfer_id)) {
    co_await transfer_result(ctx, m.session_id, m.transfer_id, m.name, false, "invalid transfer_id");
    co_return;
  }
  bool helper_session = false;
  {
    // The helpers lock covers just this lookup. It is released before the reply is awaited and
    // before the uploads lock is taken, so the two are not held together here.
    auto helpers = co_await ctx.registry.helpers->lock();
    helper_session = helpers->contains(m.session_id);
  }
  if (helper_session) {
    co_await transfer_result(ctx, m.session_id, m.transfer_id, m.name, false,
                             "chunked transfer is unavailable for this helper session; use a legacy upload under 4 MiB");
    co_return;
  }
  std::string refusal;
  {
    // Held across the preparation as well, so the count and the duplicate check still hold when
    // the entry is added: two starts with one id cannot both pass. Chunks and ends of other
    // transfers wait meanwhile.
    auto uploads = co_await ctx.registry.uploads->lock();
    // The test runs before the insertion, so a start that finds kMaxChunkedUploads entries is
    // refused and the map does not grow past that number. A repeated id is refused too, leaving
    // the running transfer as it is.
    if (uploads->size() >= kMaxChunkedUploads || uploads->contains(m.transfer_id)) {
      refusal = "too many active or duplicate file transfers";
    } else {
      auto prepared = co_await files::prepare_chunked_upload(ctx.pool.get_executor(), m.remote_dest_dir, m.name,
                                                             m.transfer_id, m.total_bytes);
      if (prepared) {
        uploads->emplace(m.transfer_id, std::move(*prepared));
        co_return;
      }
      refusal = prepared.error().full();
    }
  }
  // Reached with a refusal alone, since success has returned above. The uploads lock is released
  // by now, so a slow reply does not hold up other transfers.
  co_await transfer_result(ctx, m.session_id, m.transfer_id, m.name, false, refusal);
}

// Writes one chunk to the upload its id names. The result starts out as the unknown-id failure and
// keeps that value when the lookup misses, so both kinds of failure leave through the same reply.
// A chunk that was written is not acknowledged.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferChunk& m) {
  Result<> written = fail("unknown transfer_id");
  {
    // Held during the write: chunks are written one at a time, whichever transfer they belong to,
    // and an end message cannot take the entry away in the middle of one.
    auto uploads = co_await ctx.registry.uploads->lock();
    auto found = uploads->find(m.transfer_id);
    if (found != uploads->end()) {
      // A second owner, so the upload outlives the erase below and can still be handed to the
      // finishing call.
      std::shared_ptr<ChunkedUpload> upload = found->second;
      written = co_await files::write_upload_chunk(ctx.pool.get_executor(), *upload, m.seq, m.data_base64);
      if (!written) {
        // A failing chunk ends its transfer: the entry goes and its temp file with it.
        uploads->erase(m.transfer_id);
        (void)co_await files::finish_chunked_upload(ctx.pool.get_executor(), std::move(upload), false);
      }
    }
  }
  if (written) co_return;
  const std::string message = written.error().full();
  // The id stands in for the name as well, as no file name is at hand here.
  co_await transfer_result(ctx, m.session_id, m.transfer_id, m.transfer_id, false, message);
}

// Ends a chunked upload: the entry leaves the map under the lock and is finished outside it, so
// other transfers go on meanwhile. A second end for the same id, or an end after a chunk has
// failed, finds no entry and is answered with "unknown transfer_id".
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferEnd& m) {
  std::shared_ptr<ChunkedUpload> upload;
  {
    auto uploads = co_await ctx.registry.uploads->lock();
    if (auto found = uploads->find(m.transfer_id); found != uploads->end()) {
      upload = std::move(found->second);
      uploads->erase(found);
    }
  }
  if (!upload) {
    co_await transfer_result(ctx, m.session_id, m.transfer_id, m.transfer_id, false, "unknown transfer_id");
    co_return;
  }
  // The sender's own verdict decides how the upload is finished; false is also what the chunk arm
  // passes to discard a transfer.
  auto finished = co_await files::finish_chunked_upload(ctx.pool.get_executor(), std::move(upload), m.success);
  if (!finished) {
    // Both reasons are kept: a message of "cancelled" and an error of "disk full" give "cancelled:
    // disk full".
    const std::string message = fmt::format("{}: {}", m.message, finished.error().full());
    co_await transfer_result(ctx, m.session_id, m.transfer_id, m.transfer_id, false, message);
    co_return;
  }
  std::string name = finished->filename().string();
  // Replaces just the name in the report. The file keeps its path, which the message below gives.
  if (name.empty() || !wire::is_valid_utf8(name)) name = "upload.bin";
  const std::string message = fmt::format("Saved to {}", finished->string());
  co_await transfer_result(ctx, m.session_id, m.transfer_id, name, true, message);
}

// A session with a helper has the file handled there. Otherwise a spawned task does the work and
// reports through the outbound sender, so this arm returns without waiting for it. The download,
// listing and mkdir arms follow the same pattern.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferRequest& m) {
  if (co_await routed_to_helper(ctx, m)) co_return;
  auto ex = co_await asio::this_coro::executor;
  async::spawn_logged(ex, "file upload",
                      files::upload_task(ctx.pool.get_executor(), ctx.config.device_id, m.session_id, m.name,
                                         m.data_base64, m.remote_dest_dir, ctx.outbound));
}

// When the daemon serves the download itself, each request gets a new random transfer id, so two
// downloads of one path stay distinct.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileDownloadRequest& m) {
  if (co_await routed_to_helper(ctx, m)) co_return;
  auto ex = co_await asio::this_coro::executor;
  async::spawn_logged(ex, "file download",
                      files::file_download_task(ctx.pool.get_executor(), ctx.config.device_id, m.session_id,
                                                Uuid::v4().hyphenated(), m.remote_path, m.as_archive, ctx.outbound));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFsList& m) {
  if (co_await routed_to_helper(ctx, m)) co_return;
  auto ex = co_await asio::this_coro::executor;
  async::spawn_logged(ex, "remote fs list",
                      files::list_dir_task(ctx.pool.get_executor(), ctx.config.device_id, m.session_id, m.path,
                                           ctx.outbound));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFsMkdir& m) {
  if (co_await routed_to_helper(ctx, m)) co_return;
  auto ex = co_await asio::this_coro::executor;
  async::spawn_logged(ex, "remote fs mkdir",
                      files::mkdir_task(ctx.pool.get_executor(), ctx.config.device_id, m.session_id, m.path,
                                        ctx.outbound));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFilesRequest& m) {
  // Answered here whatever the session: the roots are the daemon's.
  AgentMessage roots =
      agent_msg::RemoteFsRootsResult{ctx.config.device_id, m.session_id, files::remote_fs_roots(), Envelope::now()};
  co_await reply(ctx, std::move(roots));
}

// Closes a session's helper in three steps: out of the registry, then the close message, then the
// kill timer. Removing it first means that later requests for the session no longer reach a helper
// that is going away. A session without a helper is ignored without a reply.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFilesClose& m) {
  HelperHandle helper;
  {
    auto helpers = co_await ctx.registry.helpers->lock();
    auto found = helpers->find(m.session_id);
    if (found == helpers->end()) co_return;
    helper = std::move(found->second);
    helpers->erase(found);
  }
  ServerMessage close = m;
  // A helper that does not take its close is ended all the same, by the timer.
  (void)co_await send_to_helper(helper.commands, std::move(close), ctx.timings.remote_helper.send_limit);
  auto ex = co_await asio::this_coro::executor;
  // Started after the send has succeeded or been given up, so the helper gets the whole delay to
  // end by itself after its close was queued.
  spawn_helper_kill_timer(ex, std::move(helper.process), ctx.timings.helper_kill_delay);
}

}  // namespace jorv::handler
