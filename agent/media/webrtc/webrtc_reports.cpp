// The local-candidate and connection-state reports of a WebRTC session.

#include "agent/media/webrtc/webrtc_reports.h"

#include "agent/async/spawn.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"

namespace jorv::media {

namespace asio = boost::asio;
using log::kv;

asio::awaitable<void> on_local_ice_candidate(std::string device_id, std::string session_id, OutboundSender sender,
                                             webrtc::LocalCandidateEvent event) {
  if (!event) co_return;  // end of gathering: no message marks it
  if (!*event) {
    log::warn(kWebRtcTarget, "serializing local ICE candidate", {kv("error", event->error().full())});
    co_return;
  }
  // The browser learns the media section from the answer; the record always names the first.
  AgentMessage ice = agent_msg::RemoteDesktopIce{std::move(device_id), std::move(session_id),
                                                 std::move((*event)->candidate), std::string(), 0u, Envelope::now()};
  (void)co_await sender.send(std::move(ice));
}

asio::awaitable<void> on_peer_connection_state_change(std::string device_id, std::string session_id,
                                                      PeerEndedSender peer_ended, OutboundSender sender,
                                                      webrtc::PeerConnectionState state) {
  using webrtc::PeerConnectionState;
  log::info(kWebRtcTarget, "peer-connection state change", {kv("state", webrtc::peer_connection_state_name(state))});
  switch (state) {
    case PeerConnectionState::Connected: {
      AgentMessage connected = agent_msg::RemoteDesktopDiagnostic{std::move(device_id),        std::move(session_id),
                                                                  "peer_connected",            "info",
                                                                  "peer connection established", Envelope::now()};
      (void)co_await sender.send(std::move(connected));
      break;
    }
    case PeerConnectionState::Disconnected:
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed: peer_ended.set_ended(); break;
    case PeerConnectionState::Unspecified:
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting: break;
  }
}

webrtc::LocalCandidateHandler local_candidate_handler(asio::any_io_executor executor, std::string device_id,
                                                      std::string session_id, OutboundSender sender) {
  return [executor = std::move(executor), device_id = std::move(device_id), session_id = std::move(session_id),
          sender = std::move(sender)](webrtc::LocalCandidateEvent event) {
    async::spawn_logged(executor, "on_local_ice_candidate",
                        on_local_ice_candidate(device_id, session_id, sender, std::move(event)));
  };
}

void register_peer_state_handler(std::shared_ptr<webrtc::PeerConnection> peer_connection, PeerEndedSender peer_ended,
                                 OutboundSender sender, std::string device_id, std::string session_id,
                                 asio::any_io_executor executor) {
  peer_connection->set_state_handler([executor = std::move(executor), device_id = std::move(device_id),
                                      session_id = std::move(session_id), peer_ended = std::move(peer_ended),
                                      sender = std::move(sender)](webrtc::PeerConnectionState state) {
    async::spawn_logged(executor, "on_peer_connection_state_change",
                        on_peer_connection_state_change(device_id, session_id, peer_ended, sender, state));
  });
}

}  // namespace jorv::media
