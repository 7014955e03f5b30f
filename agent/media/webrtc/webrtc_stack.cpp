// State names of the WebRTC stack interface.

#include "agent/media/webrtc/webrtc_stack.h"

#include <array>

namespace jorv::media::webrtc {

std::string_view peer_connection_state_name(PeerConnectionState state) {
  static constexpr std::array<std::string_view, 7> kNames = {"Unspecified",  "New",    "Connecting", "Connected",
                                                             "Disconnected", "Failed", "Closed"};
  return kNames[static_cast<std::size_t>(state)];
}

}  // namespace jorv::media::webrtc
