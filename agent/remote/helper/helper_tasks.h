#pragma once

// Inside the remote helper: the session tasks, one per transport, and the one writer of the
// connection to the daemon.
//
// A session task runs its transport to the end, reports the end to the server with one
// `remote_desktop_closed` (the error chain or the panic text as its detail) and then signals
// `finished`, after which the helper exits. The writer turns every queued report into one JSON line
// and, once every sender is gone or a write fails, shuts the sending direction down.
//
// All run on the helper's I/O thread; the relay loop has its own thread (media/relay_stream.h).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/async/watch.h"
#include "agent/media/relay_stream.h"
#include "agent/media/webrtc/webrtc_session.h"
#include "agent/media/webrtc/webrtc_stack.h"
#include "shared/error.h"
#include "shared/server_message.h"

namespace jorv {

inline constexpr std::size_t kHelperWriterQueueCapacity = 32;

// The most operator candidates kept for a session still being created, as many as the daemon keeps
// for a helper still starting; later ones are dropped with a warning.
inline constexpr std::size_t kHelperPendingIceCapacity = 64;

// The helper's WebRTC sessions by session id, for remote candidates and control: entered when the
// request arrives, without a peer connection while the session is being created (the browser's
// candidates then wait in `pending`, in arrival order); emptied when its creation fails, its stream
// ends or the helper exits. Touched only on the helper's I/O thread, never across a wait.
struct WebRtcSessionEntry {
  std::shared_ptr<media::webrtc::PeerConnection> peer_connection;  // none while being created
  std::shared_ptr<media::AdaptiveBitrateState> adaptive_bitrate;   // none while being created
  std::vector<server_msg::RemoteDesktopIce> pending;
};
using WebRtcSessionTable = std::map<std::string, WebRtcSessionEntry>;

// What every session task of the helper gets.
struct HelperSessionTaskInputs {
  std::string device_id;
  std::string session_id;
  OutboundSender writer;  // the helper's writer queue
  async::Event finished;  // set when the session is over
  boost::asio::any_io_executor pool;  // blocking work: capture opening, the encode loop, closing peers
  std::shared_ptr<WebRtcSessionTable> webrtc_sessions;  // WebRTC only
  media::webrtc::WebRtcStackFactory webrtc_stack;      // WebRTC only
};

boost::asio::awaitable<void> helper_relay_session_task(HelperSessionTaskInputs in,
                                                       server_msg::RemoteDesktopRelayRequest request,
                                                       async::WatchCell<media::RelayControl> control,
                                                       async::WatchCell<uint32_t> requested_display,
                                                       std::shared_ptr<std::atomic<bool>> stop);

boost::asio::awaitable<void> helper_webcodecs_session_task(HelperSessionTaskInputs in,
                                                           server_msg::RemoteDesktopWebCodecsRequest request,
                                                           async::WatchCell<uint32_t> requested_display,
                                                           std::shared_ptr<std::atomic<bool>> stop);

boost::asio::awaitable<void> helper_webrtc_session_task(HelperSessionTaskInputs in,
                                                        server_msg::RemoteDesktopRequest request,
                                                        async::WatchCell<uint32_t> requested_display);

// The WebCodecs transport as its session task runs it.
boost::asio::awaitable<Result<Unit>> run_webcodecs_transport(const HelperSessionTaskInputs& in,
                                                             const server_msg::RemoteDesktopWebCodecsRequest& request,
                                                             async::WatchCell<uint32_t> requested_display,
                                                             std::shared_ptr<std::atomic<bool>> stop);
// The WebRTC transport: creates the session, applies the candidates kept meanwhile and completes
// its table entry, queues the answer, streams, unregisters and closes the peer connection; the
// error that ended it, if any. Logs its failures ("helper failed to create WebRTC session",
// "helper remote desktop session failed").
boost::asio::awaitable<Result<Unit>> run_webrtc_transport(const HelperSessionTaskInputs& in,
                                                          const server_msg::RemoteDesktopRequest& request,
                                                          async::WatchCell<uint32_t> requested_display);

// Closes the peer connections of every session still in the table, on the pool, and empties it:
// their handlers hold writer senders, so the writer cannot end before.
boost::asio::awaitable<void> close_webrtc_sessions(std::shared_ptr<WebRtcSessionTable> sessions,
                                                   boost::asio::any_io_executor pool);

// The connection's only writer. A report longer than a helper line may be is dropped with a
// warning; a file result is answered in its place by a failure that gives its size.
boost::asio::awaitable<void> helper_line_writer(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                OutboundReceiver queue);

}  // namespace jorv
