#pragma once

// What a WebRTC session reports of its peer connection: every local ICE candidate becomes one
// `remote_desktop_ice` (trickle ICE), every state change is logged, reaching Connected sends the
// "peer_connected" diagnostic, and Disconnected, Failed or Closed raise the session's `peer_ended`
// cell, on which the video stream stops.
//
// The stack calls the handlers on its own threads. They copy the event and their captures into a
// task spawned on the helper's executor and return at once: the task waits for room in the report
// queue, the stack's thread never does. Each event is its own task with its own copies. A closed
// report queue drops the message silently. Log target "jorv_agent::webrtc".

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/async/watch.h"
#include "agent/media/webrtc/webrtc_stack.h"

namespace jorv::media {

// The writing side of `peer_ended`: only ever sets true. When the last copy goes (the state
// handler dropped with its tasks), the cell closes, which its readers see as the end too.
class PeerEndedSender {
 public:
  explicit PeerEndedSender(async::WatchCell<bool> cell) : guard_(std::make_shared<Guard>(std::move(cell))) {}
  // Stores true and wakes the readers, again on every call.
  void set_ended() const { guard_->cell.set(true); }

 private:
  struct Guard {
    explicit Guard(async::WatchCell<bool> c) : cell(std::move(c)) {}
    ~Guard() { cell.close(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    async::WatchCell<bool> cell;
  };
  std::shared_ptr<Guard> guard_;
};

// One local-candidate event: nothing at the end of gathering, a WARN "serializing local ICE
// candidate" when the stack could not write the candidate, else `remote_desktop_ice` with the
// candidate text, sdp_mid "" and sdp_m_line_index 0.
boost::asio::awaitable<void> on_local_ice_candidate(std::string device_id, std::string session_id,
                                                    OutboundSender sender, webrtc::LocalCandidateEvent event);

// One state: INFO "peer-connection state change" (`state`), then "peer_connected" on Connected,
// `peer_ended` on Disconnected, Failed and Closed.
boost::asio::awaitable<void> on_peer_connection_state_change(std::string device_id, std::string session_id,
                                                             PeerEndedSender peer_ended, OutboundSender sender,
                                                             webrtc::PeerConnectionState state);

// The handler `create_webrtc_session` installs; its events run on `executor`.
webrtc::LocalCandidateHandler local_candidate_handler(boost::asio::any_io_executor executor, std::string device_id,
                                                      std::string session_id, OutboundSender sender);

// Installs the state handler on `peer_connection` (released before returning); its events run on
// `executor`.
void register_peer_state_handler(std::shared_ptr<webrtc::PeerConnection> peer_connection, PeerEndedSender peer_ended,
                                 OutboundSender sender, std::string device_id, std::string session_id,
                                 boost::asio::any_io_executor executor);

}  // namespace jorv::media
